#pragma once

#include <boost/json/fwd.hpp>
#include <stdexcept>
#include <string>

namespace web {

/// Raised when a value has no JSON form (a NaN or an infinity); the text says what and where.
class JsonEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Appends the compact JSON text of `value` to `out`.
///
/// The form is fixed to the byte: no whitespace; object members in ascending byte order of their
/// keys; in strings <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029,
/// quotation mark and backslash escaped, \n \r \t, every other control character as \u00xx (lower
/// case), and every byte that does not belong to a valid UTF-8 sequence as \ufffd. Integers are
/// written as such; a double takes the shortest text that reads back as the same double, in
/// plain decimal notation, or as <digits>e<sign><exponent> (exponent without leading zeros, e.g.
/// 1e-7, 1.5e+21) when its magnitude is below 1e-6 or at least 1e21; -0.0 is "-0".
/// Throws JsonEncodeError for NaN and infinities; `out` may then hold a partial text.
void AppendJson(std::string& out, const boost::json::value& value);

/// The compact JSON text of `value` (see AppendJson).
std::string EncodeJson(const boost::json::value& value);

}  // namespace web
