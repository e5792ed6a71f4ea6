#include <boost/json/value.hpp>

#include "web/binding/decoders.hpp"
#include "web/binding/fill.hpp"
#include "web/binding/multipart.hpp"
#include "web/headers.hpp"

namespace web::binding {
namespace {

namespace json = boost::json;

// Adds `pairs` behind the values already gathered: each name holds the list of its values.
void Append(json::object& values, Pairs pairs) {
  for (auto& [name, value] : pairs) {
    json::value& slot = values[name];
    if (!slot.is_array()) slot.emplace_array();
    slot.get_array().emplace_back(std::move(value));
  }
}

bool MethodHasFormBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Gathers the values of the query and the form body; the order of each name's values is the
// order in which single-valued fields take them: URL-encoded body, query, multipart body.
utils::Status Gather(web::Context& ctx, const Options& options, json::object& values,
                     FileMap& files) {
  utils::Result<Pairs> query = ParseUrlEncoded(ctx.RawQuery());
  if (!query) return utils::Error{"form: malformed query"};
  const std::string_view content_type = ctx.GetHeader("Content-Type");
  const std::string_view media_type = MediaType(content_type);
  const bool urlencoded = EqualsIgnoreCase(media_type, "application/x-www-form-urlencoded");
  const bool multipart = EqualsIgnoreCase(media_type, "multipart/form-data");
  if (!MethodHasFormBody(ctx.Method()) || (!urlencoded && !multipart)) {
    Append(values, std::move(*query));
    return std::nullopt;
  }
  utils::Result<std::string> body = ctx.ReadBody();
  if (!body) return body.error();
  if (urlencoded) {
    utils::Result<Pairs> pairs = ParseUrlEncoded(*body);
    if (!pairs) return utils::Error{"form: malformed body"};
    Append(values, std::move(*pairs));
    Append(values, std::move(*query));
    return std::nullopt;
  }
  const std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) return utils::Error{"form: multipart body without boundary"};
  utils::Result<MultipartForm> form =
      ParseMultipart(ctx, *body, boundary, options.multipart_memory);
  if (!form) return form.error();
  Append(values, std::move(*query));
  Append(values, std::move(form->values));
  files = std::move(form->files);
  return std::nullopt;
}

}  // namespace

utils::Status DecodeForm(web::Context& ctx, const Target& target, const Options& options) {
  if (target.fields == nullptr) return NoDeclaredFields("form");
  json::object values;
  FileMap files;
  if (auto error = Gather(ctx, options, values, files)) return error;
  return Fill(*target.fields, target.record, values, Spelling::kText, &files);
}

}  // namespace web::binding
