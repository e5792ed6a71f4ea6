#pragma once

#include "web/binding/binding.hpp"

// The decoders behind Bind; each reads the request of `ctx` into `target` and checks the rules.
namespace web::binding {

/// The media type of a Content-Type value: the text before its first blank or semicolon.
std::string_view MediaType(std::string_view content_type);

/// The URL query, with a URL-encoded or multipart form body of a POST, PUT or PATCH.
utils::Status DecodeForm(web::Context& ctx, const Target& target, const Options& options);
/// The others, one per media type; DecodeProtobuf needs a target that is a message.
utils::Status DecodeJson(web::Context& ctx, const Target& target);
utils::Status DecodeXml(web::Context& ctx, const Target& target);
utils::Status DecodeProtobuf(web::Context& ctx, const Target& target);
utils::Status DecodeMsgpack(web::Context& ctx, const Target& target);

}  // namespace web::binding
