#pragma once

// The assets compiled into the executable (the source is generated at build time).

#include <span>
#include <string_view>

namespace schema {

/// One embedded asset: its table name and its bytes as a single gzip stream.
struct EmbeddedFile {
  std::string_view name;
  std::span<const unsigned char> gzip;
};

/// Every embedded asset, in a fixed order; the bytes live as long as the process.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace schema
