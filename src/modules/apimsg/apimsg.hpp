#pragma once

#include <any>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace apimsg {

/// An answer to send: the HTTP status and the body, written as JSON when the answer goes out.
struct ResObject {
  std::int64_t Status = 0;
  boost::json::value Obj;
};

/// A map of text to text; sent as a JSON object.
using TextMap = std::map<std::string, std::string>;
/// A map of text to any JSON value; sent as it is (members sorted when written).
using ValueMap = boost::json::object;
/// A payload of any other kind (a number, a list, a record, an error value): the catalogue
/// entry's default body goes out instead.
struct Other {
  std::any value;
};

/// What a handler hands to GetRes: nothing, a text (the body's `message`), one of the two map
/// kinds (the whole body), or anything else.
using Payload = std::variant<std::monostate, std::string, TextMap, ValueMap, Other>;

/// The answer of the catalogue entry `name` (InternalError when there is none of that name) with
/// `payload`: a text becomes the `message` of a new body, a map is the body, and no payload or
/// another kind keeps the entry's default body. The status is always the entry's. Every call
/// returns a new record; the catalogue never changes.
ResObject GetRes(std::string_view name, Payload payload = {});

/// The catalogue entry `name` itself (InternalError when there is none of that name): what
/// GetRes(name) returns, without the copy, for an answer that only writes it out.
const ResObject& DefaultRes(std::string_view name);

}  // namespace apimsg
