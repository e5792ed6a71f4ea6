#include "router/line/metrics.hpp"

#include "web/io_thread.hpp"

namespace line {

static_assert(kBodyOutcomes.size() <=
              std::tuple_size_v<decltype(web::ThreadMetrics::webhook_bodies)>);
static_assert(kEventTypes.size() <=
              std::tuple_size_v<decltype(web::ThreadMetrics::webhook_events)>);

namespace {

// The index of `type` in kEventTypes ("other" for a type not listed).
std::size_t EventTypeIndex(std::string_view type) {
  for (std::size_t i = 0; i + 1 < kEventTypes.size(); ++i) {
    if (kEventTypes[i] == type) return i;
  }
  return kEventTypes.size() - 1;
}

}  // namespace

void CountBody(BodyOutcome outcome) {
  if (web::IoThread* thread = web::IoThread::Current()) {
    thread->Metrics().webhook_bodies[static_cast<std::size_t>(outcome)].Add();
  }
}

void CountEvent(std::string_view type) {
  if (web::IoThread* thread = web::IoThread::Current()) {
    thread->Metrics().webhook_events[EventTypeIndex(type)].Add();
  }
}

}  // namespace line
