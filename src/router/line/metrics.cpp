#include "router/line/metrics.hpp"

#include "modules/context/context.hpp"
#include "web/io_thread.hpp"

namespace line {
namespace {

// The index of `type` in kEventTypes ("other" for a type not listed).
std::size_t EventTypeIndex(std::string_view type) {
  for (std::size_t i = 0; i + 1 < kEventTypes.size(); ++i) {
    if (kEventTypes[i] == type) return i;
  }
  return kEventTypes.size() - 1;
}

// The counters of the I/O thread that serves `c`, through the request's context: the thread
// its session runs on, not whichever thread is bound to the caller.
WebhookCounters* ThreadCounters(const context::Context& c) {
  web::IoThread* thread = c.Thread();
  return thread != nullptr ? thread->Slot<WebhookCounters>() : nullptr;
}

}  // namespace

void CountBody(const context::Context& c, BodyOutcome outcome) { CountBody(c.Thread(), outcome); }

void CountBody(web::IoThread* thread, BodyOutcome outcome) {
  WebhookCounters* counters = thread != nullptr ? thread->Slot<WebhookCounters>() : nullptr;
  if (counters != nullptr) counters->bodies[static_cast<std::size_t>(outcome)].Add();
}

void CountEvent(const context::Context& c, std::string_view type) {
  if (WebhookCounters* counters = ThreadCounters(c)) counters->events[EventTypeIndex(type)].Add();
}

}  // namespace line
