#include "utils/quote.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "utils/utf8.hpp"

namespace utils {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Non-printable code points above the C1 controls, in ascending order: other spaces (Zs but
// U+0020), line and paragraph separators (Zl, Zp), format characters (Cf) and private use (Co).
constexpr CodeRange kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// The noncharacters: U+FDD0 to U+FDEF and the last two code points of every plane.
bool IsNoncharacter(char32_t code_point) {
  return (code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE;
}

void AppendHex(std::string& out, const char* prefix, int digits, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

// Appends the escape of one byte below 0x80 that is not printable, or the byte itself.
void AppendAscii(std::string& out, unsigned char c) {
  static constexpr std::string_view kNamed = "\a\b\f\n\r\t\v";
  static constexpr std::string_view kLetters = "abfnrtv";
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (std::size_t named = kNamed.find(static_cast<char>(c)); named != kNamed.npos) {
    out += '\\';
    out += kLetters[named];
  } else if (c < 0x20 || c == 0x7F) {
    AppendHex(out, "\\x", 2, c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

bool IsPrintable(char32_t code_point) {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return false;
  if (code_point < 0xA0) return true;
  if (IsNoncharacter(code_point)) return false;
  return std::none_of(std::begin(kNotPrintable), std::end(kNotPrintable), [&](CodeRange range) {
    return code_point >= range.first && code_point <= range.last;
  });
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 1) {
      AppendAscii(out, lead);
    } else if (length == 0) {
      AppendHex(out, "\\x", 2, lead);
    } else if (char32_t code_point = DecodeUtf8(text, length); !IsPrintable(code_point)) {
      AppendHex(out, code_point > 0xFFFF ? "\\U" : "\\u", code_point > 0xFFFF ? 8 : 4, code_point);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out + "\"";
}

}  // namespace utils
