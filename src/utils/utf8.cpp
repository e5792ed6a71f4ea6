#include "utils/utf8.hpp"

namespace utils {

char32_t DecodeUtf8(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (length == 1) return byte(0);
  // The lead byte keeps 7 - length bits of payload; each continuation byte adds six.
  char32_t code_point = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (byte(i) & 0x3F);
  return code_point;
}

}  // namespace utils
