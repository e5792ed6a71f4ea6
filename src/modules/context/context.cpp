#include "modules/context/context.hpp"

#include <utility>
#include <variant>

namespace context {

void Context::CustomRes(int status, const boost::json::value& body) {
  ctx_.Abort();
  ctx_.JSON(status, body);
}

void Context::Answer(std::string_view name, apimsg::Payload payload) {
  // Without a payload the answer is the catalogue's entry as it stands: written, not copied.
  if (std::holds_alternative<std::monostate>(payload)) {
    const apimsg::ResObject& entry = apimsg::DefaultRes(name);
    CustomRes(static_cast<int>(entry.Status), entry.Obj);
    return;
  }
  const apimsg::ResObject res = apimsg::GetRes(name, std::move(payload));
  CustomRes(static_cast<int>(res.Status), res.Obj);
}

web::Handler PatchCtx(CustomMiddle handler) {
  return [handler = std::move(handler)](web::Context& ctx) {
    Context wrapped(ctx);
    handler(wrapped);
  };
}

}  // namespace context
