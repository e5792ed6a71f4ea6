#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// What the webhook counts, in the request counters of the I/O thread that serves it
// (web::ThreadMetrics::webhook_bodies and webhook_events, indexed by the tables below).
namespace line {

/// How a webhook body ended, by its index in kBodyOutcomes.
enum class BodyOutcome : std::size_t { kAnswered, kSignatureRefused, kBodyRefused };
/// The outcomes' names, as the metrics label them.
inline constexpr std::array<std::string_view, 3> kBodyOutcomes{"answered", "signature_refused",
                                                               "body_refused"};

/// The event types of the LINE Messaging API that are counted by name; any other type counts
/// under the last entry, "other", so that a sender cannot make up new series.
inline constexpr std::array<std::string_view, 21> kEventTypes{
    "message",      "unsend",     "follow",   "unfollow",          "join",        "leave",
    "memberJoined", "memberLeft", "postback", "videoPlayComplete", "beacon",      "accountLink",
    "things",       "membership", "module",   "activated",         "deactivated", "botSuspended",
    "botResumed",   "delivery",   "other"};

/// Counts a body's outcome on the calling I/O thread; nothing off one.
void CountBody(BodyOutcome outcome);
/// Counts an event of an answered body by its type on the calling I/O thread.
void CountEvent(std::string_view type);

}  // namespace line
