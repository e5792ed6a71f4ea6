#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "web/thread_counters.hpp"

namespace context {
class Context;
}
namespace web {
class IoThread;
}

// What the webhook counts: counters of its own on each I/O thread (WebhookCounters, a slot of
// the thread that Register adds to the engine), which a scrape sums over the threads.
namespace line {

/// How a webhook body ended, by its index in kBodyOutcomes.
/// kNotStored: answered 503, its events not committed in time (with the durable store).
enum class BodyOutcome : std::size_t { kAnswered, kSignatureRefused, kBodyRefused, kNotStored };
/// The outcomes' names, as the metrics label them.
inline constexpr std::array<std::string_view, 4> kBodyOutcomes{"answered", "signature_refused",
                                                               "body_refused", "not_stored"};

/// The event types of the LINE Messaging API that are counted by name; any other type counts
/// under the last entry, "other", so that a sender cannot make up new series.
inline constexpr std::array<std::string_view, 21> kEventTypes{
    "message",      "unsend",     "follow",   "unfollow",          "join",        "leave",
    "memberJoined", "memberLeft", "postback", "videoPlayComplete", "beacon",      "accountLink",
    "things",       "membership", "module",   "activated",         "deactivated", "botSuspended",
    "botResumed",   "delivery",   "other"};

/// The webhook's counters of one I/O thread (web::IoThread::Slot). Only that thread's handlers
/// write them, as relaxed atomics of one writer each; a scrape reads them from another thread
/// through web::Server::VisitIoThreads.
struct WebhookCounters {
  std::array<web::Counter, kBodyOutcomes.size()> bodies;  // by BodyOutcome
  std::array<web::Counter, kEventTypes.size()> events;    // by index in kEventTypes
};

/// Counts a body's outcome in the counters of the I/O thread that serves `c`; nothing off one,
/// or on one whose engine has no webhook routes.
void CountBody(const context::Context& c, BodyOutcome outcome);
/// The same in the counters of `thread` (nothing for none), for an answer given after its chain.
void CountBody(web::IoThread* thread, BodyOutcome outcome);
/// Counts an event of `c`'s answered body by its type, in the same counters.
void CountEvent(const context::Context& c, std::string_view type);

}  // namespace line
