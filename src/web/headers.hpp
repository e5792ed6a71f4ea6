#pragma once

#include <string>
#include <string_view>

namespace web {

/// ASCII case-insensitive equality, as HTTP compares header names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

/// `text` without leading and trailing blanks and tabs.
std::string_view Trim(std::string_view text);

/// `text` with every CR and LF removed, so that it cannot end a header line.
std::string StripLineBreaks(std::string_view text);

}  // namespace web
