#include "web/binding/binding.hpp"

#include "web/binding/decoders.hpp"

namespace web::binding {

std::string_view MediaType(std::string_view content_type) {
  return content_type.substr(0, content_type.find_first_of(" ;"));
}

Decoder ChooseDecoder(std::string_view method, std::string_view content_type) {
  if (method == "GET") return Decoder::kForm;
  const std::string_view type = MediaType(content_type);
  if (type == "application/json") return Decoder::kJson;
  if (type == "application/xml" || type == "text/xml") return Decoder::kXml;
  if (type == "application/x-protobuf") return Decoder::kProtobuf;
  if (type == "application/msgpack" || type == "application/x-msgpack") return Decoder::kMsgpack;
  return Decoder::kForm;
}

utils::Status Bind(web::Context& ctx, const Target& target, const Options& options) {
  switch (ChooseDecoder(ctx.Method(), ctx.GetHeader("Content-Type"))) {
    case Decoder::kJson:
      return DecodeJson(ctx, target);
    case Decoder::kXml:
      return DecodeXml(ctx, target);
    case Decoder::kProtobuf:
      return DecodeProtobuf(ctx, target);
    case Decoder::kMsgpack:
      return DecodeMsgpack(ctx, target);
    case Decoder::kForm:
      break;
  }
  return DecodeForm(ctx, target, options);
}

}  // namespace web::binding
