// A random JSON value built from the bytes, encoded by web::EncodeJson (or by web::AppendJson
// after what the bytes leave over, which it must keep) and read back with boost::json: the text
// must be compact, escaped and valid UTF-8, and must read back as the value itself (strings
// sanitised: bytes outside well-formed UTF-8 become U+FFFD). A NaN or an infinity anywhere must
// make the encoder throw.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "web/json.hpp"

namespace {

namespace json = boost::json;

constexpr int kMaxDepth = 6;
constexpr int kMaxNodes = 300;
constexpr std::size_t kMaxItems = 8;

// Builds a value from the fuzzer's bytes.
class ValueBuilder {
 public:
  explicit ValueBuilder(FuzzedDataProvider& input) : input_(input) {}

  json::value Build(int depth) {
    ++nodes_;
    const bool leaf = depth >= kMaxDepth || nodes_ >= kMaxNodes;
    switch (input_.ConsumeIntegralInRange(0, leaf ? 5 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return input_.ConsumeBool();
      case 2:
        return input_.ConsumeIntegral<std::int64_t>();
      case 3:
        return input_.ConsumeIntegral<std::uint64_t>();
      case 4:
        return Double();
      case 5:
        return json::string(input_.ConsumeRandomLengthString(40));
      case 6:
        return Array(depth);
      default:
        return Object(depth);
    }
  }

 private:
  double Double() {
    double d = 0;
    switch (input_.ConsumeIntegralInRange(0, 2)) {
      case 0:  // any bit pattern: subnormals, NaNs, infinities, -0
        d = std::bit_cast<double>(input_.ConsumeIntegral<std::uint64_t>());
        break;
      case 1:  // a whole number, which takes the shortest form too
        d = static_cast<double>(input_.ConsumeIntegral<std::int32_t>());
        break;
      default:
        d = input_.ConsumeFloatingPoint<double>();
    }
    return d;
  }

  json::value Array(int depth) {
    json::array array;
    const std::size_t count = input_.ConsumeIntegralInRange<std::size_t>(0, kMaxItems);
    for (std::size_t i = 0; i < count; ++i) array.push_back(Build(depth + 1));
    return array;
  }

  json::value Object(int depth) {
    json::object object;
    const std::size_t count = input_.ConsumeIntegralInRange<std::size_t>(0, kMaxItems);
    for (std::size_t i = 0; i < count; ++i) {
      std::string key = input_.ConsumeRandomLengthString(12);
      object[key] = Build(depth + 1);
    }
    return object;
  }

  FuzzedDataProvider& input_;
  int nodes_ = 0;
};

}  // namespace

// The checks of the text and of what it reads back live in fuzzcheck's namespace, which the fuzz
// build leaves without coverage (coverage_ignorelist.txt): their branches and the hooks on their
// comparisons follow the text that the encoder wrote, byte by byte, and cost more than the
// encoder itself; the encoder's own coverage says what the bytes reached.
namespace fuzzcheck {
namespace {

namespace json = boost::json;

bool HoldsNonFinite(const json::value& value) {
  if (value.is_double()) return !std::isfinite(value.get_double());
  if (value.is_array()) {
    const json::array& array = value.get_array();
    return std::any_of(array.begin(), array.end(), HoldsNonFinite);
  }
  if (value.is_object()) {
    const json::object& object = value.get_object();
    return std::any_of(object.begin(), object.end(),
                       [](const auto& member) { return HoldsNonFinite(member.value()); });
  }
  return false;
}

// Reads JSON text as boost::json::parse does, but converts each number with a fraction or an
// exponent from its text with std::from_chars: the conversion of Boost 1.81 can be one unit off
// in the last place (1.2279095654363997e+291 reads as ...996e+291).
class PreciseHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  using error_code = boost::system::error_code;

  explicit PreciseHandler(json::storage_ptr storage) { stack_.reset(std::move(storage)); }
  json::value Release() { return stack_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) { return stack_.push_array(n), true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) { return stack_.push_object(n), true; }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    return stack_.push_chars(s), true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    return stack_.push_string(s), true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    return stack_.push_chars(s), true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) { return stack_.push_key(s), true; }
  bool on_number_part(json::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    number_.clear();
    return stack_.push_int64(i), true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    number_.clear();
    return stack_.push_uint64(u), true;
  }
  bool on_double(double, json::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    double d = 0;
    const auto [end, error] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    Check(error == std::errc() && end == number_.data() + number_.size(), "a number reads back");
    number_.clear();
    return stack_.push_double(d), true;
  }
  bool on_bool(bool b, error_code&) { return stack_.push_bool(b), true; }
  bool on_null(error_code&) { return stack_.push_null(), true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  json::value_stack stack_;
  std::string number_;
};

// The value of the JSON text `text`, which must be one whole value, in `storage`.
json::value ReadBack(std::string_view text, json::storage_ptr storage) {
  json::basic_parser<PreciseHandler> parser(json::parse_options{}, std::move(storage));
  boost::system::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  Check(!error && used == text.size(), "the text parses as one JSON value");
  return parser.handler().Release();
}

void CheckSame(const json::value& source, const json::value& read);

void CheckNumber(const json::value& source, const json::value& read) {
  Check(read.is_number(), "a number reads back as a number");
  if (source.is_int64()) {
    Check(read.is_int64() && read.get_int64() == source.get_int64(), "int64 round-trips");
  } else if (source.is_uint64()) {
    const std::uint64_t n = source.get_uint64();
    const bool fits = n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    Check(fits ? read.is_int64() && static_cast<std::uint64_t>(read.get_int64()) == n
               : read.is_uint64() && read.get_uint64() == n,
          "uint64 round-trips");
  } else {
    const double d = source.get_double();
    // A whole double may be written without a fraction and read back as an integer.
    const double back = read.to_number<double>();
    Check(back == d, "double round-trips to the same value");
    Check(!read.is_double() || std::signbit(back) == std::signbit(d), "the sign of zero survives");
  }
}

// Objects: members in ascending byte order of the source keys, each once. Keys that differ
// only in bytes outside UTF-8 come out alike, so such a key is compared with every source
// member it may stand for. (Sorted vectors rather than maps: a map per object cost this target
// more allocations than the encoder under test makes.)
void CheckObject(const json::object& source, const json::value& read) {
  Check(read.is_object(), "an object reads back as an object");
  struct Member {
    std::string clean_key;  // the key as it reads back
    std::string_view key;
    const json::value* value;
  };
  std::vector<Member> members;
  members.reserve(source.size());
  for (const auto& member : source) {
    const std::string_view key = member.key();
    members.push_back({IsUtf8(key) ? std::string(key) : Utf8Sanitised(key), key, &member.value()});
  }
  // In the order of the source keys, which is the order of the text.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<std::string_view> distinct;
  for (const Member& m : members) distinct.push_back(m.clean_key);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const json::object& object = read.get_object();
  Check(object.size() == distinct.size(), "an object keeps its members");
  std::size_t i = 0;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    const auto alike = [key](const Member& m) { return m.clean_key == key; };
    const auto count = std::count_if(members.begin(), members.end(), alike);
    Check(count > 0, "every member read back was in the source");
    if (count == 1) CheckSame(*std::find_if(members.begin(), members.end(), alike)->value,
                              member.value());
    // Alike keys make the order of the rest incomparable.
    if (members.size() == object.size())
      Check(key == members[i].clean_key, "members are written in byte order of keys");
    ++i;
  }
}

void CheckSame(const json::value& source, const json::value& read) {
  switch (source.kind()) {
    case json::kind::null:
      return Check(read.is_null(), "null round-trips");
    case json::kind::bool_:
      return Check(read.is_bool() && read.get_bool() == source.get_bool(), "bool round-trips");
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return CheckNumber(source, read);
    case json::kind::string:
      return Check(read.is_string() && IsSanitisedFrom(read.get_string(), source.get_string()),
                   "a string reads back sanitised");
    case json::kind::array: {
      Check(read.is_array() && read.get_array().size() == source.get_array().size(),
            "an array keeps its length");
      for (std::size_t i = 0; i < source.get_array().size(); ++i)
        CheckSame(source.get_array()[i], read.get_array()[i]);
      return;
    }
    case json::kind::object:
      return CheckObject(source.get_object(), read);
  }
}

// The text is compact and safe to embed in HTML and JavaScript: no control bytes, no raw <, >,
// &, U+2028 or U+2029, and no blank outside a string.
void CheckText(std::string_view text) {
  Check(IsUtf8(text), "the text is valid UTF-8");
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    Check(static_cast<unsigned char>(c) >= 0x20, "no raw control bytes");
    Check(c != '<' && c != '>' && c != '&', "no raw <, > or &");
    // Looked for at their lead byte only: a compare at every byte cost a quarter of the run.
    if (c == '\xE2') {
      const std::string_view sequence = std::string_view(text).substr(i, 3);
      Check(sequence != "\xE2\x80\xA8" && sequence != "\xE2\x80\xA9", "no raw U+2028 or U+2029");
    }
    if (in_string && c == '\\') {
      ++i;  // the escaped character
    } else if (c == '"') {
      in_string = !in_string;
    } else {
      Check(in_string || c != ' ', "no blank outside strings");
    }
  }
}

// What must hold of one encoding of `value` after `before`: `out` is what the buffer then holds,
// null when the encoder threw. Out of line, as coverage instruments a function together with what
// was inlined into it, and the checks are to stay without.
[[gnu::noinline]] void CheckEncoding(const json::value& value, std::string_view before,
                                     const std::string* out) {
  const bool non_finite = HoldsNonFinite(value);
  if (out == nullptr) return Check(non_finite, "only a NaN or an infinity makes the encoder throw");
  Check(!non_finite, "a NaN or an infinity makes the encoder throw");
  Check(out->starts_with(before), "AppendJson keeps what the buffer held");
  const std::string_view text = std::string_view(*out).substr(before.size());
  CheckText(text);
  // What reads back lives in one arena, on the stack while it fits: the reading is this
  // target's, not the code under test.
  unsigned char room[16 * 1024];
  json::monotonic_resource arena(room, sizeof room);
  CheckSame(value, ReadBack(text, &arena));
}

}  // namespace
}  // namespace fuzzcheck

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const json::value value = ValueBuilder(input).Build(0);
  // What the bytes leave over the value is what the buffer holds before: none for EncodeJson,
  // some for AppendJson, which must keep it. Each text is checked against the value itself.
  const std::string before = input.ConsumeRandomLengthString(16);
  std::string out = before;
  bool thrown = false;
  try {
    if (before.empty()) {
      out = web::EncodeJson(value);
    } else {
      web::AppendJson(out, value);
    }
  } catch (const web::JsonEncodeError&) {
    thrown = true;
  }
  fuzzcheck::CheckEncoding(value, before, thrown ? nullptr : &out);
  return 0;
}
