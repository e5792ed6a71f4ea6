#pragma once

// How plain (unquoted, untagged) YAML scalars resolve by the YAML 1.1 rules, for the
// configuration decoder's type checks and its error texts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

/// The short tag a plain scalar resolves to: "!!null", "!!bool", "!!int", "!!float",
/// "!!timestamp" or "!!str".
std::string_view ResolvePlainTag(std::string_view text);

/// The value of an integer scalar: decimal, 0x hex, 0o or leading-0 octal, 0b binary, with an
/// optional sign and "_" separators. nullopt when `text` is no integer or does not fit 64 bits.
std::optional<std::int64_t> ParseYamlInt(std::string_view text);

/// Whether `text` has the form of an integer (it may still be out of range).
bool LooksLikeYamlInt(std::string_view text);

}  // namespace config
