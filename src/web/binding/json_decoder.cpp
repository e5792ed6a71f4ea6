#include <boost/json/stream_parser.hpp>

#include "web/binding/decoders.hpp"
#include "web/binding/fill.hpp"

namespace web::binding {
namespace {

// The first JSON value of `text`; what follows it is left unread.
utils::Result<boost::json::value> FirstValue(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code error;
  parser.write_some(text.data(), text.size(), error);
  if (!error && !parser.done()) parser.finish(error);
  if (error) return utils::Error{"json: " + error.message()};
  return parser.release();
}

}  // namespace

utils::Status DecodeJson(web::Context& ctx, const Target& target) {
  return DecodeTyped(ctx, target, "json", "an object", FirstValue);
}

}  // namespace web::binding
