#pragma once

// Paths that the build hands to every test.
namespace support {

/// The cardbot executable under test.
inline constexpr const char* kCardbotBin = CARDBOT_BIN;
/// The project's source tree (scripts, schema sources).
inline constexpr const char* kSourceDir = CARDBOT_SOURCE_DIR;

}  // namespace support
