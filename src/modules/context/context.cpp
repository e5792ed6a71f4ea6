#include "modules/context/context.hpp"

#include <utility>

namespace context {

void Context::CustomRes(int status, const boost::json::value& body) {
  ctx_.Abort();
  ctx_.JSON(status, body);
}

void Context::Answer(std::string_view name, apimsg::Payload payload) {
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
