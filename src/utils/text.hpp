#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace utils {

/// The whole of `text` read as a number of type T (decimal, no sign for unsigned types, no
/// blanks), or none when anything is left over or the value does not fit.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

/// A truth value in the spellings that command lines and forms accept: 1, t, T, true, TRUE,
/// True and 0, f, F, false, FALSE, False; none for anything else.
std::optional<bool> ParseBool(std::string_view text);

/// `text` with every byte but RFC 3986's unreserved characters (letters, digits, "-", ".", "_",
/// "~") written as %XX, upper-case hex: fit for any part of a URL.
std::string PercentEncode(std::string_view text);

}  // namespace utils
