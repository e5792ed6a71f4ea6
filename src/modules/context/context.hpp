#pragma once

#include <any>
#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "modules/apimsg/apimsg.hpp"
#include "utils/result.hpp"
#include "web/binding/binding.hpp"
#include "web/context.hpp"
#include "web/later.hpp"

namespace context {

/// The request context of the service's own handlers: the framework's context of the current
/// request (every operation forwards to it) plus request binding and the JSON answers.
///
/// A Context owns nothing and holds no state of its own; it is valid while the handler that
/// received it runs. What one handler passes to a later one goes into the request's store.
class Context {
 public:
  explicit Context(web::Context& ctx) : ctx_(ctx) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The framework's operations, acting on the request's one framework context.
  void Next() { ctx_.Next(); }
  void Abort() { ctx_.Abort(); }
  bool IsAborted() const { return ctx_.IsAborted(); }
  const web::Request& Req() const { return ctx_.Req(); }
  std::string_view Method() const { return ctx_.Method(); }
  const std::string& Path() const { return ctx_.Path(); }
  std::string_view RawQuery() const { return ctx_.RawQuery(); }
  std::string_view GetHeader(std::string_view name) const { return ctx_.GetHeader(name); }
  std::string ClientIP() const { return ctx_.ClientIP(); }
  utils::Result<std::string> ReadBody() { return ctx_.ReadBody(); }
  utils::Result<const std::string*> ReadBodyInPlace() { return ctx_.ReadBodyInPlace(); }
  void Set(std::string key, std::any value) { ctx_.Set(std::move(key), std::move(value)); }
  const std::any* Get(std::string_view key) const { return ctx_.Get(key); }
  int Status() const { return ctx_.Status(); }
  void SetStatus(int status) { ctx_.SetStatus(status); }
  void SetHeader(std::string_view name, std::string_view value) { ctx_.SetHeader(name, value); }
  std::string_view ResponseHeader(std::string_view name) const { return ctx_.ResponseHeader(name); }
  bool HasResponseHeader(std::string_view name) const { return ctx_.HasResponseHeader(name); }
  bool Written() const { return ctx_.Written(); }
  void Data(int status, std::string_view content_type, std::string body) {
    ctx_.Data(status, content_type, std::move(body));
  }
  void JSON(int status, const boost::json::value& body) { ctx_.JSON(status, body); }
  void AbortWithStatus(int status) { ctx_.AbortWithStatus(status); }
  const web::Response& Res() const { return ctx_.Res(); }
  web::IoThread* Thread() const { return ctx_.Thread(); }
  web::Later Defer(std::chrono::milliseconds limit, web::LaterFallback fallback) {
    return ctx_.Defer(limit, std::move(fallback));
  }

  /// Decodes the request into `target`, with the decoder that the method and Content-Type
  /// choose, then checks the rules declared on its fields. Answers nothing and stops nothing:
  /// the error (none on success) says what was wrong, and the caller decides what to answer.
  template <class Record>
  utils::Status BindData(Record& target, const web::binding::Options& options = {}) {
    return web::binding::Bind(ctx_, web::binding::MakeTarget(target), options);
  }

  /// Stops the chain and answers `status` with `body` as JSON; the caller runs on afterwards.
  /// A request is answered once: later answers change nothing. Throws web::JsonEncodeError
  /// when `body` has no JSON form.
  void CustomRes(int status, const boost::json::value& body);

  // The catalogue's answers (see apimsg::GetRes): stop the chain and answer like CustomRes.
  void Success(apimsg::Payload payload = {}) { Answer("Success", std::move(payload)); }
  void ServerError(apimsg::Payload payload = {}) { Answer("InternalError", std::move(payload)); }
  void DataFormat(apimsg::Payload payload = {}) { Answer("DataFormat", std::move(payload)); }
  void NotFound(apimsg::Payload payload = {}) { Answer("NotFound", std::move(payload)); }
  void LoginFirst(apimsg::Payload payload = {}) { Answer("LoginFirst", std::move(payload)); }
  void Forbidden(apimsg::Payload payload = {}) { Answer("Forbidden", std::move(payload)); }

 private:
  void Answer(std::string_view name, apimsg::Payload payload);

  web::Context& ctx_;
};

/// The form of the service's own handlers.
using CustomMiddle = std::function<void(Context&)>;

/// A framework handler that calls `handler` with a new Context around the framework's context
/// on every call, and does nothing else (no answer, no Next, no catching).
web::Handler PatchCtx(CustomMiddle handler);

}  // namespace context
