#include "web/binding/decoders.hpp"

namespace web::binding {

utils::Status DecodeForm(web::Context&, const Target&, const Options&) {
  return utils::Error{"form: not built yet"};
}
utils::Status DecodeJson(web::Context&, const Target&) {
  return utils::Error{"json: not built yet"};
}
utils::Status DecodeXml(web::Context&, const Target&) { return utils::Error{"xml: not built yet"}; }
utils::Status DecodeProtobuf(web::Context&, const Target&) {
  return utils::Error{"protobuf: not built yet"};
}
utils::Status DecodeMsgpack(web::Context&, const Target&) {
  return utils::Error{"msgpack: not built yet"};
}
utils::Result<std::string> FormFile::Contents() const { return content; }

}  // namespace web::binding
