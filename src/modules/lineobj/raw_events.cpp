// The events' texts as the body holds them. Boost.JSON's parsers give values, never where in the
// input they lie, so this walks the bytes itself. It decides nothing about validity (the parser
// that read the body did): it knows JSON's structure just far enough to step over a value
// (strings with their escapes, objects and arrays by their brackets, literals and numbers up to
// the byte that ends them) and to unescape a member name for comparing it with "events".

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "modules/lineobj/lineobj.hpp"

namespace lineobj {
namespace {

// JSON's white space: no other byte may stand between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of a hexadecimal digit, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that the escape `\c` stands for, other than `\u`; 0 for none.
char Unescaped(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Whether the string whose text between the quotes is `raw` unescapes to `name`, which is ASCII
// without NUL. A `\u` escape above U+007F, or a byte of a UTF-8 sequence, matches no character of
// it.
bool NameIs(std::string_view raw, std::string_view name) {
  std::size_t matched = 0;
  for (std::size_t i = 0; i < raw.size(); ++matched) {
    char c = raw[i++];
    if (c == '\\' && i < raw.size() && raw[i] == 'u') {
      if (i + 5 > raw.size()) return false;
      long code = 0;
      for (std::size_t k = 1; k <= 4; ++k) code = code * 16 + HexDigit(raw[i + k]);
      i += 5;
      c = code > 0 && code < 0x80 ? static_cast<char>(code) : 0;
    } else if (c == '\\') {
      c = i < raw.size() ? Unescaped(raw[i++]) : 0;
    }
    if (matched >= name.size() || c == 0 || c != name[matched]) return false;
  }
  return matched == name.size();
}

// A cursor over the body. Every step checks the bounds and gives false when the body ends where
// a value or a token should be.
class Walker {
 public:
  explicit Walker(std::string_view body) : body_(body) {}

  // The next byte after white space, or 0 at the end.
  char Peek() {
    while (at_ < body_.size() && IsSpace(body_[at_])) ++at_;
    return at_ < body_.size() ? body_[at_] : '\0';
  }

  // Steps over the byte `c` when it comes next after white space.
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }

  // Whether nothing but white space is left.
  bool AtEnd() { return Peek() == '\0' && at_ == body_.size(); }

  // Steps over the value that comes next; `text` is its bytes.
  bool Value(std::string_view& text) {
    const char first = Peek();
    const std::size_t start = at_;
    const bool stepped = first == '"'                   ? String()
                         : first == '{' || first == '[' ? Nested()
                                                        : Scalar();
    text = body_.substr(start, at_ - start);
    return stepped;
  }

  // Steps over the member name that comes next; `raw` is its text between the quotes.
  bool Name(std::string_view& raw) {
    if (Peek() != '"') return false;
    std::string_view quoted;
    if (!Value(quoted)) return false;
    raw = quoted.substr(1, quoted.size() - 2);
    return true;
  }

 private:
  // A string: from its opening quote past its closing one, the first quote after it that an odd
  // run of backslashes does not escape. memchr finds the quotes, since texts are most of a body.
  bool String() {
    const std::size_t open = at_++;
    for (;;) {
      const void* found = std::memchr(body_.data() + at_, '"', body_.size() - at_);
      if (found == nullptr) return false;
      const std::size_t quote = static_cast<const char*>(found) - body_.data();
      at_ = quote + 1;
      std::size_t run = quote;  // where the backslashes right before the quote begin
      while (run - 1 > open && body_[run - 1] == '\\') --run;
      if ((quote - run) % 2 == 0) return true;
    }
  }

  // An object or array: to the bracket that closes it, strings stepped over so that the brackets
  // in them do not count.
  bool Nested() {
    std::size_t depth = 0;
    while (at_ < body_.size()) {
      const char c = body_[at_];
      if (c == '"') {
        if (!String()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  // A number, true, false or null: up to the white space or punctuation after it.
  bool Scalar() {
    const std::size_t start = at_;
    while (at_ < body_.size() && !IsSpace(body_[at_]) && body_[at_] != ',' && body_[at_] != ']' &&
           body_[at_] != '}') {
      ++at_;
    }
    return at_ > start;
  }

  std::string_view body_;
  std::size_t at_ = 0;
};

// The value of an `events` member: each element's text when it is an array, none otherwise (null,
// or a kind that a later member must replace for the body to have been accepted).
bool ReadEvents(Walker& walk, std::vector<std::string_view>& out) {
  out.clear();
  std::string_view text;
  if (walk.Peek() != '[') return walk.Value(text);
  walk.Take('[');
  if (walk.Take(']')) return true;
  do {
    if (!walk.Value(text)) return false;
    out.push_back(text);
  } while (walk.Take(','));
  return walk.Take(']');
}

}  // namespace

bool RawEventTexts(std::string_view body, std::vector<std::string_view>& out) {
  out.clear();
  Walker walk(body);
  std::string_view text;
  if (walk.Peek() == 'n') return walk.Value(text) && text == "null" && walk.AtEnd();
  if (!walk.Take('{')) return false;
  if (walk.Take('}')) return walk.AtEnd();
  do {
    std::string_view name;
    if (!walk.Name(name) || !walk.Take(':')) return false;
    const bool read = NameIs(name, "events") ? ReadEvents(walk, out) : walk.Value(text);
    if (!read) return false;
  } while (walk.Take(','));
  return walk.Take('}') && walk.AtEnd();
}

}  // namespace lineobj
