#pragma once

#include <string>
#include <string_view>

namespace utils {

/// True for a code point that shows as a visible character or the ASCII blank on a terminal.
/// False for the C0 and C1 controls and DEL, the other spaces and the line and paragraph
/// separators, the format characters (soft hyphen, zero-width and direction marks, the byte
/// order mark, tags), private use and the noncharacters. Code points that Unicode has not yet
/// assigned are not known here and count as printable.
bool IsPrintable(char32_t code_point);

/// `text` in double quotes, so that a value in a message shows unambiguously: a backslash before
/// `"` and `\`; \a \b \f \n \r \t \v for those controls; \xNN for any other byte below 0x20, for
/// DEL and for each byte that is not part of well-formed UTF-8; \uNNNN (\UNNNNNNNN above
/// U+FFFF) for every other code point that is not printable. Hexadecimal digits are lower case.
std::string Quote(std::string_view text);

}  // namespace utils
