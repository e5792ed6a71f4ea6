#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

/// The length of the well-formed UTF-8 sequence at the start of `text`: 1 for an ASCII byte,
/// 2 to 4 for a multi-byte sequence, 0 when none starts there (empty text, a stray continuation
/// byte, an overlong form, a surrogate, a code point above U+10FFFF, a truncated sequence).
/// Inline: the JSON writer calls it for every non-ASCII character it writes.
inline std::size_t Utf8SequenceLength(std::string_view text) {
  const auto in = [](unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
  };
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // below is overlong
    if (lead == 0xED) second_high = 0x9F;  // above is a surrogate
  } else if (in(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // below is overlong
    if (lead == 0xF4) second_high = 0x8F;  // above is past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || !in(static_cast<unsigned char>(text[1]), second_low, second_high)) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!in(static_cast<unsigned char>(text[i]), 0x80, 0xBF)) return 0;
  }
  return length;
}

/// The code point of the well-formed UTF-8 sequence of `length` bytes (as Utf8SequenceLength
/// measured it, not 0) at the start of `text`.
char32_t DecodeUtf8(std::string_view text, std::size_t length);

}  // namespace utils
