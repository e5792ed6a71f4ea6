#include <google/protobuf/message_lite.h>

#include "web/binding/decoders.hpp"

namespace web::binding {

utils::Status DecodeProtobuf(web::Context& ctx, const Target& target) {
  if (target.message == nullptr)
    return utils::Error{"protobuf: the record is not a protocol buffers message"};
  utils::Result<std::string> body = ctx.ReadBody();
  if (!body) return body.error();
  if (!target.message->ParseFromString(*body)) return utils::Error{"protobuf: malformed message"};
  return std::nullopt;
}

}  // namespace web::binding
