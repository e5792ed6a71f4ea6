#include <msgpuck.h>

#include <boost/json/value.hpp>

#include "web/binding/decoders.hpp"
#include "web/binding/fill.hpp"

namespace web::binding {
namespace {

namespace json = boost::json;

constexpr int kMaxDepth = 32;

// A bounds-checked reader of MessagePack values. msgpuck's decoders trust their input, and its
// mp_check overflows on huge declared counts, so every header and every declared length is
// checked here against the bytes that are left before it is used.
class Reader {
 public:
  Reader(const char* begin, const char* end) : cursor_(begin), end_(end) {}

  /// The next value as JSON (texts and byte strings as strings); map keys must be texts.
  utils::Result<json::value> Value(int depth) {
    if (depth > kMaxDepth) return utils::Error{"msgpack: values nested too deep"};
    if (cursor_ >= end_) return Truncated();
    const mp_type type = mp_typeof(*cursor_);
    if (type == MP_EXT) return utils::Error{"msgpack: extension values are not supported"};
    if (!HeaderFits(type)) return Truncated();
    switch (type) {
      case MP_NIL:
        mp_decode_nil(&cursor_);
        return json::value(nullptr);
      case MP_UINT:
        return json::value(mp_decode_uint(&cursor_));
      case MP_INT:
        return json::value(mp_decode_int(&cursor_));
      case MP_BOOL:
        return json::value(mp_decode_bool(&cursor_));
      case MP_FLOAT:
        return json::value(static_cast<double>(mp_decode_float(&cursor_)));
      case MP_DOUBLE:
        return json::value(mp_decode_double(&cursor_));
      case MP_ARRAY:
        return Array(mp_decode_array(&cursor_), depth);
      case MP_MAP:
        return Map(mp_decode_map(&cursor_), depth);
      default:
        return Text();
    }
  }

 private:
  static utils::Error Truncated() { return utils::Error{"msgpack: truncated value"}; }

  std::size_t Left() const { return static_cast<std::size_t>(end_ - cursor_); }

  bool HeaderFits(mp_type type) const {
    switch (type) {
      case MP_NIL:
        return mp_check_nil(cursor_, end_) <= 0;
      case MP_UINT:
        return mp_check_uint(cursor_, end_) <= 0;
      case MP_INT:
        return mp_check_int(cursor_, end_) <= 0;
      case MP_BOOL:
        return mp_check_bool(cursor_, end_) <= 0;
      case MP_FLOAT:
        return mp_check_float(cursor_, end_) <= 0;
      case MP_DOUBLE:
        return mp_check_double(cursor_, end_) <= 0;
      case MP_ARRAY:
        return mp_check_array(cursor_, end_) <= 0;
      case MP_MAP:
        return mp_check_map(cursor_, end_) <= 0;
      case MP_STR:
        return mp_check_strl(cursor_, end_) <= 0;
      case MP_BIN:
        return mp_check_binl(cursor_, end_) <= 0;
      case MP_EXT:
        break;
    }
    return false;
  }

  utils::Result<json::value> Text() {
    const std::uint32_t length =
        mp_typeof(*cursor_) == MP_STR ? mp_decode_strl(&cursor_) : mp_decode_binl(&cursor_);
    if (length > Left()) return Truncated();
    json::value text(json::string_view(cursor_, length));
    cursor_ += length;
    return text;
  }

  utils::Result<json::value> Array(std::uint32_t count, int depth) {
    if (count > Left()) return Truncated();  // every element takes a byte at least
    json::array array;
    for (std::uint32_t i = 0; i < count; ++i) {
      utils::Result<json::value> element = Value(depth + 1);
      if (!element) return element.error();
      array.push_back(std::move(*element));
    }
    return json::value(std::move(array));
  }

  utils::Result<json::value> Map(std::uint32_t count, int depth) {
    if (count > Left() / 2) return Truncated();  // every entry takes two bytes at least
    json::object object;
    for (std::uint32_t i = 0; i < count; ++i) {
      utils::Result<json::value> key = Value(depth + 1);
      if (!key) return key.error();
      if (!key->is_string()) return utils::Error{"msgpack: map keys must be texts"};
      utils::Result<json::value> value = Value(depth + 1);
      if (!value) return value.error();
      object[key->get_string()] = std::move(*value);
    }
    return json::value(std::move(object));
  }

  const char* cursor_;
  const char* end_;
};

// The first MessagePack value of `body`; what follows it is left unread.
utils::Result<json::value> FirstValue(std::string_view body) {
  return Reader(body.data(), body.data() + body.size()).Value(1);
}

}  // namespace

utils::Status DecodeMsgpack(web::Context& ctx, const Target& target) {
  return DecodeTyped(ctx, target, "msgpack", "a map", FirstValue);
}

}  // namespace web::binding
