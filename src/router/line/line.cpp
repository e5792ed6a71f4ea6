#include "router/line/line.hpp"

#include <any>
#include <boost/json/object.hpp>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/config/config.hpp"
#include "modules/lineobj/lineobj.hpp"
#include "router/line/metrics.hpp"
#include "router/line/signature.hpp"
#include "router/line/stored.hpp"
#include "web/io_thread.hpp"

namespace line {
namespace {

// The raw body stored by GetRawBody, or nullptr once the request has been answered for the
// lack of one.
const std::string* StoredRawBody(context::Context& c) {
  const std::any* entry = c.Get(kRawBodyKey);
  const RawBody* raw = entry == nullptr ? nullptr : std::any_cast<RawBody>(entry);
  const std::string* body = raw == nullptr ? nullptr : raw->bytes;
  if (body == nullptr) CountBody(c, BodyOutcome::kBodyRefused);
  if (entry == nullptr) {
    c.DataFormat(std::string("body read fail"));
    return nullptr;
  }
  if (body == nullptr) c.DataFormat(std::string("body type error"));
  return body;
}

// The list a body's tasks are built in before they go to the executor, which moves them out: an
// I/O thread keeps one for all its bodies, so that once it has grown it takes nothing from the
// heap.
struct BodyTasks {
  std::vector<utils::Executor::Task> tasks;
};

// Counts the events and hands `events` one task per event, together, which costs one lock
// instead of one per event; each task owns a reference to its event, which outlives this
// request.
void SubmitEvents(context::Context& c,
                  std::pmr::vector<std::shared_ptr<const lineobj::EventObject>>& records,
                  utils::Executor& events, web::IoThread* thread) {
  BodyTasks off_thread;
  std::vector<utils::Executor::Task>& tasks =
      thread != nullptr ? thread->Local<BodyTasks>().tasks : off_thread.tasks;
  tasks.clear();  // a body that failed half-way left its tasks: never submitted with this one
  tasks.reserve(records.size());
  for (std::shared_ptr<const lineobj::EventObject>& event : records) {
    if (event == nullptr) continue;
    CountEvent(c, event->Type);
    auto task = [event = std::move(event)] { lineobj::MessageEvent(event); };
    static_assert(utils::Task::kFitsInPlace<decltype(task)>, "an event's task takes no heap");
    tasks.emplace_back(std::move(task));
  }
  events.Submit(tasks);
  tasks.clear();  // what the executor left there; the room stays
}

// Built here rather than taken from the catalogue, whose Forbidden text differs.
void SignVerifyFail(context::Context& c) {
  CountBody(c, BodyOutcome::kSignatureRefused);
  c.CustomRes(403, boost::json::object{{"message", "sign verify fail"}});
}

}  // namespace

void GetRawBody(context::Context& c) {
  utils::Result<const std::string*> body = c.ReadBodyInPlace();
  if (!body) {
    CountBody(c, BodyOutcome::kBodyRefused);
    c.DataFormat(std::string("body read fail"));
    return;
  }
  c.Set(std::string(kRawBodyKey), RawBody{*body});
  c.Next();
}

void VerifyLine(context::Context& c) {
  const std::string* body = StoredRawBody(c);
  if (body == nullptr) return;
  std::string_view signature = c.GetHeader("X-Line-Signature");
  const std::string& secret = config::CurrentConfig.Line.Secret;
  // Anyone can sign under the empty key: without a secret no request is the platform's.
  if (signature.empty() || secret.empty()) {
    SignVerifyFail(c);
    return;
  }
  // An I/O thread keeps the HMAC's keyed state; off one, it is made for the request.
  web::IoThread* thread = c.Thread();
  std::optional<Hmac> own;
  Hmac& hmac = thread != nullptr ? thread->Local<Hmac>() : own.emplace();
  std::optional<bool> matches = SignatureMatches(hmac, secret, *body, signature);
  if (!matches) {
    c.ServerError();
    return;
  }
  if (!*matches) {
    SignVerifyFail(c);
    return;
  }
  c.Next();
}

void LineWebhook(context::Context& c, utils::Executor& events, lineobj::EventStore* store) {
  const std::string* body = StoredRawBody(c);
  if (body == nullptr) return;
  // On an I/O thread the records go into storage the thread keeps for its bodies.
  web::IoThread* thread = c.Thread();
  std::optional<lineobj::HookEvent> hook =
      thread != nullptr ? lineobj::ParseWebhookBody(*body, thread->Local<lineobj::BodyStore>())
                        : lineobj::ParseWebhookBody(*body);
  if (!hook) {
    CountBody(c, BodyOutcome::kBodyRefused);
    c.ServerError();
    return;
  }
  if (store != nullptr) {
    StoreAndAnswer(c, *hook, *body, events, *store);
    return;
  }
  SubmitEvents(c, hook->Events, events, thread);
  CountBody(c, BodyOutcome::kAnswered);
  c.Success();
}

web::HandlersChain WebhookChain(utils::Executor& events, lineobj::EventStore* store) {
  return {context::PatchCtx(GetRawBody), context::PatchCtx(VerifyLine),
          context::PatchCtx([&events, store](context::Context& c) { LineWebhook(c, events, store); })};
}

void Register(web::Engine& engine, utils::Executor& events, lineobj::EventStore* store) {
  engine.AddThreadSlot<WebhookCounters>();
  engine.POST("/line", WebhookChain(events, store));
  engine.POST("/line/", WebhookChain(events, store));
}

}  // namespace line
