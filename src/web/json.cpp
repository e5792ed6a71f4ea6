/*
 * Turns a boost::json::value into compact JSON text and places that text in a Response. AppendJson
 * picks a helper by the value's kind, and the array and object helpers call back into it for
 * nested values, so one output string is passed down the whole tree and grows in place. A number
 * without JSON form throws midway and leaves earlier text in that string; AnswerJson, which
 * encodes straight into the response body, clears it again before passing the exception on.
 */
#include "web/json.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/utf8.hpp"
#include "web/context.hpp"

namespace web {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// What a byte of a string needs: kCopy bytes go out as they are, kEscape bytes take an escape,
// kMultiByte bytes start (or break) a UTF-8 sequence that must be checked.
enum ByteClass : std::uint8_t { kCopy, kEscape, kMultiByte };

// Builds the table at compile time, so AppendString classifies a byte with one lookup. 0x7F falls
// into kCopy and goes out raw.
constexpr std::array<ByteClass, 256> MakeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kMultiByte;
    } else {
      classes[c] = kCopy;
    }
  }
  return classes;
}

constexpr std::array<ByteClass, 256> kByteClasses = MakeByteClasses();

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      // The control characters and <, >, &: all below U+0100.
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      // The array has no terminating null, so its size must be passed.
      out.append(escape, sizeof escape);
  }
}

// Copies unchanged bytes in runs instead of one by one: `i` scans ahead, and the run is written
// only when a byte needs replacing or the string ends.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run_start = 0;  // the first byte not yet written
  std::size_t i = 0;
  // Captures by reference and writes up to the current `i`, so it must run before `i` moves past
  // the replaced byte.
  const auto flush = [&] { out.append(s.data() + run_start, i - run_start); };
  while (i < s.size()) {
    // Plain char may be signed; without the cast a byte from 0x80 up could become a negative
    // index.
    const auto c = static_cast<unsigned char>(s[i]);
    const ByteClass kind = kByteClasses[c];
    if (kind == kCopy) {
      ++i;
      continue;
    }
    if (kind == kEscape) {
      flush();
      AppendEscape(out, c);
      run_start = ++i;
      continue;
    }
    const std::size_t length = utils::Utf8SequenceLength(s.substr(i));
    if (length == 0) {
      flush();
      out += "\\ufffd";
      // Skips just one byte, so scanning resumes at the next one, which may itself start a valid
      // sequence.
      run_start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
    if (length == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush();
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
      run_start = i;
      continue;
    }
    // A valid sequence stays in the pending run and goes out unescaped.
    i += length;
  }
  flush();
  out.push_back('"');
}

template <class Integer>
void AppendInteger(std::string& out, Integer n) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) throw JsonEncodeError("json: unsupported value: NaN");
  if (std::isinf(d))
    throw JsonEncodeError(d > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
  const double magnitude = std::fabs(d);
  // Zero is kept out of the small range so that it prints as 0 or -0, not with an exponent.
  const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // Enough because fixed notation is limited to magnitudes below 1e21; 1e300 would need 301
  // digits.
  char buffer[64];
  const auto format = scientific ? std::chars_format::scientific : std::chars_format::fixed;
  char* end = std::to_chars(buffer, buffer + sizeof buffer, d, format).ptr;
  // to_chars writes at least two exponent digits; e-07 becomes e-7.
  if (scientific && end - buffer >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buffer, end);
}

void AppendArray(std::string& out, const boost::json::array& array) {
  out.push_back('[');
  bool first = true;
  for (const boost::json::value& element : array) {
    if (!first) out.push_back(',');
    first = false;
    AppendJson(out, element);
  }
  out.push_back(']');
}

void AppendMember(std::string& out, const boost::json::key_value_pair& member) {
  AppendString(out, member.key());
  out.push_back(':');
  AppendJson(out, member.value());
}

// Serves both paths of AppendObject: `deref` turns an element, either a member or a pointer to
// one, into a member reference.
template <class Members, class Deref>
void AppendMembers(std::string& out, const Members& members, Deref deref) {
  out.push_back('{');
  bool first = true;
  for (const auto& member : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendMember(out, deref(member));
  }
  out.push_back('}');
}

void AppendObject(std::string& out, const boost::json::object& object) {
  const auto key_less = [](const boost::json::key_value_pair& a,
                           const boost::json::key_value_pair& b) {
    return a.key() < b.key();  // char_traits<char> compares as unsigned bytes
  };
  // Most objects are small and already in order: those are written without sorting.
  if (std::is_sorted(object.begin(), object.end(), key_less)) {
    // The explicit reference return type keeps the lambda from copying each member with its whole
    // value.
    AppendMembers(
        out, object, [](const auto& member) -> const auto& { return member; });
    return;
  }
  // Sorts pointers, since the object is const and its values may be large. Keys within an object
  // are unique, so the unstable sort still gives one fixed order.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [&](const auto* a, const auto* b) { return key_less(*a, *b); });
  AppendMembers(
      out, members, [](const auto* member) -> const auto& { return *member; });
}

}  // namespace

void AppendJson(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      AppendInteger(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      AppendInteger(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendDouble(out, value.get_double());
      return;
    case boost::json::kind::string:
      AppendString(out, value.get_string());
      return;
    case boost::json::kind::array:
      AppendArray(out, value.get_array());
      return;
    case boost::json::kind::object:
      AppendObject(out, value.get_object());
      return;
  }
}

std::string EncodeJson(const boost::json::value& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

// Once an answer is written, a further call returns before encoding, so it can't throw for a bad
// value either.
void Context::JSON(int status, const boost::json::value& body) {
  if (Written()) return;
  AnswerJson(*response_, status, body);
}

void AnswerJson(Response& response, int status, const boost::json::value& body) {
  // Encode first, into the answer's own storage: a value without JSON form must fail before
  // anything of the answer is set.
  std::string& text = response.body;
  text.clear();
  // For a status without a body the value isn't encoded at all, so a NaN in it raises nothing and
  // the body stays empty.
  if (StatusAllowsBody(status)) {
    try {
      AppendJson(text, body);
    } catch (...) {
      // Drops the partial text; status, headers and `written` are still untouched, so the caller
      // can give another answer.
      text.clear();
      throw;
    }
  }
  // A Content-Type set earlier is kept.
  if (FindResponseHeader(response, "Content-Type") == nullptr) {
    SetResponseHeader(response, "Content-Type", "application/json; charset=utf-8");
  }
  response.status = status;
  response.written = true;
}

}  // namespace web
