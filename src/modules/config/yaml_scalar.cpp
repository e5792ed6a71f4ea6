/*
 * Decides which YAML 1.1 type the text of a plain scalar has, and converts integer text to a
 * 64-bit value. SplitInt holds the whole integer grammar: it reduces the text to an IntForm,
 * LooksLikeYamlInt asks only whether that worked, and ParseYamlInt goes on to add up the digits.
 * Floats and timestamps are matched by form alone through a Cursor, with no value computed.
 * ResolvePlainTag tries the forms in a fixed order and falls back to a string.
 */
#include "modules/config/yaml_scalar.hpp"

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

namespace config {
namespace {

// An integer's digits without sign, prefix or separators, and their base.
struct IntForm {
  bool negative = false;
  int base = 10;
  std::string digits;
};

bool IsDigitOf(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < static_cast<char>('0' + base);
}

// Works on a copy freed of separators, picks the base from what follows the sign, then requires
// digits of that base to the end. For "-0x1_F" the result is negative, base 16, digits "1F"; "08"
// is refused because its leading 0 makes it octal.
std::optional<IntForm> SplitInt(std::string_view text) {
  // Only a sign or a digit may start an integer; "_" separators go anywhere after that.
  if (text.empty() || !(text[0] == '+' || text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
    return std::nullopt;
  }
  std::string plain;
  for (char c : text) {
    if (c != '_') plain += c;
  }
  IntForm form;
  std::string_view rest = plain;
  if (rest[0] == '+' || rest[0] == '-') {
    form.negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // A prefix counts only with something behind it; a bare "0x" falls through to the octal rule
  // below and fails there on the x.
  if (rest.size() > 2 && rest[0] == '0') {
    switch (rest[1]) {
      case 'x':
      case 'X':
        form.base = 16;
        rest.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        form.base = 8;
        rest.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        form.base = 2;
        rest.remove_prefix(2);
        break;
      default:
        break;
    }
  }
  if (form.base == 10 && rest.size() > 1 && rest[0] == '0') form.base = 8;  // 017
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!IsDigitOf(c, form.base)) return std::nullopt;
  }
  form.digits = rest;
  return form;
}

bool MatchesAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// A left-to-right matcher for the fixed patterns of floats and timestamps.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Done() const { return rest_.empty(); }
  std::string_view Rest() const { return rest_; }

  bool Eat(std::string_view chars) {
    if (rest_.empty() || chars.find(rest_.front()) == std::string_view::npos) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // Consumes up to `most` characters of `chars`; true when at least `least` were there.
  bool Run(std::string_view chars, size_t least, size_t most = std::string_view::npos) {
    // Greedy and without backtracking: characters stay consumed even when too few were found, so
    // after a failure the caller must give up or start a new Cursor.
    size_t n = 0;
    while (n < most && Eat(chars)) ++n;
    return n >= least;
  }

 private:
  std::string_view rest_;
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsOrSeparators = "0123456789_";
constexpr std::string_view kSigns = "+-";

// [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf and .nan
bool IsFloat(std::string_view text) {
  // Tested ahead of the sign, so "+.nan" is not a float while "+.inf" is.
  if (MatchesAny(text, {".nan", ".NaN", ".NAN"})) return true;
  Cursor cursor(text);
  cursor.Eat(kSigns);
  if (MatchesAny(cursor.Rest(), {".inf", ".Inf", ".INF"})) return true;
  if (cursor.Eat(".")) {
    if (!cursor.Run(kDigits, 1)) return false;
  } else {
    if (!cursor.Run(kDigits, 1, 1)) return false;
    cursor.Run(kDigitsOrSeparators, 0);
    if (cursor.Eat(".")) cursor.Run(kDigitsOrSeparators, 0);
  }
  if (cursor.Eat("eE")) {
    cursor.Eat(kSigns);
    if (!cursor.Run(kDigits, 1)) return false;
  }
  return cursor.Done();
}

// yyyy-mm-dd, or yyyy-m-d with a time of day h:mm:ss, a fraction and a zone.
bool IsTimestamp(std::string_view text) {
  Cursor date(text);
  if (date.Run(kDigits, 4, 4) && date.Eat("-") && date.Run(kDigits, 2, 2) && date.Eat("-") &&
      date.Run(kDigits, 2, 2) && date.Done()) {
    return true;
  }
  // The first attempt may have consumed characters, so the longer form starts over: "2024-1-5
  // 7:08:09" fails above at the one-digit month and matches here.
  Cursor c(text);
  if (!(c.Run(kDigits, 4, 4) && c.Eat("-") && c.Run(kDigits, 1, 2) && c.Eat("-") &&
        c.Run(kDigits, 1, 2))) {
    return false;
  }
  if (!c.Eat("Tt") && !c.Run(" \t", 1)) return false;
  if (!(c.Run(kDigits, 1, 2) && c.Eat(":") && c.Run(kDigits, 2, 2) && c.Eat(":") &&
        c.Run(kDigits, 2, 2))) {
    return false;
  }
  if (c.Eat(".")) c.Run(kDigits, 0);
  c.Run(" \t", 0);
  if (c.Eat("Z")) return c.Done();
  if (c.Eat(kSigns)) {
    if (!c.Run(kDigits, 1, 2)) return false;
    if (c.Eat(":") && !c.Run(kDigits, 2, 2)) return false;
  }
  return c.Done();
}

}  // namespace

bool LooksLikeYamlInt(std::string_view text) { return SplitInt(text).has_value(); }

std::optional<std::int64_t> ParseYamlInt(std::string_view text) {
  std::optional<IntForm> form = SplitInt(text);
  if (!form) return std::nullopt;
  // Accumulate the magnitude as unsigned so that the most negative value fits too.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : form->digits) {
    unsigned digit = std::isdigit(static_cast<unsigned char>(c))
                         ? static_cast<unsigned>(c - '0')
                         : static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    // Rearranged from magnitude * base + digit > 2^63 so that the test itself cannot wrap. In
    // decimal, with 922337203685477580 read so far, a digit 8 gives the bound 922337203685477580
    // and passes, while a 9 gives 922337203685477579 and is refused.
    if (magnitude > (kMaxMagnitude - digit) / static_cast<unsigned>(form->base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<unsigned>(form->base) + digit;
  }
  if (form->negative) {
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string_view ResolvePlainTag(std::string_view text) {
  if (MatchesAny(text, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (MatchesAny(text, {"y",  "Y",  "yes",  "Yes",  "YES",  "n",     "N",     "no",
                        "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                        "on", "On", "ON",   "off",  "Off",  "OFF"})) {
    return "!!bool";
  }
  // Must come before IsFloat, which would also take "12". An integer too large for 64 bits still
  // stops here, and "08", refused as octal, goes on to become a float.
  if (LooksLikeYamlInt(text)) return "!!int";
  if (IsFloat(text)) return "!!float";
  if (IsTimestamp(text)) return "!!timestamp";
  return "!!str";
}

}  // namespace config
