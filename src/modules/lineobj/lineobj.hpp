#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineobj {

/// Where an event comes from (JSON object `source`). Members missing or null stay empty.
struct SourceObject {
  std::string Type;     // `type`
  std::string UserID;   // `userId`
  std::string GroupID;  // `groupId`
};

/// One webhook event. Read once, then never modified: tasks share it through `shared_ptr`.
struct EventObject {
  std::shared_ptr<const SourceObject> Source;  // `source`; null when missing or JSON null
  std::string Type;                            // `type`
  std::int64_t Timestamp = 0;                  // `timestamp`
  std::string ReplyToken;                      // `replyToken`
  std::optional<boost::json::object> Message;  // `message`, whole; none when missing or null
};

/// A webhook body (JSON object with `events`). An element that was JSON null is a null entry
/// at its place in `Events`.
struct HookEvent {
  std::vector<std::shared_ptr<const EventObject>> Events;
};

/// Reads a webhook body, exactly as received, into a new record. Gives none for an empty
/// body, a body that is not one JSON value (white space aside), and a body whose members the
/// records cannot hold; a top-level null gives an empty event list. Members the records do
/// not declare are skipped. Keeps no state: safe to call from many threads at once.
std::optional<HookEvent> ParseWebhookBody(std::string_view body);

/// The per-event handler. An event whose `Type` is exactly "message" needs nothing; any
/// other type is reported on standard output as "line webhook type not match (TYPE)", whole
/// (utils::WriteStdout), without a line break. A null event reports nothing. Never blocks,
/// which lets the webhook run it on an I/O thread; whatever it is made to do must keep to
/// that, or the webhook's tasks must be given a pool (see line::LineWebhook).
void MessageEvent(std::shared_ptr<const EventObject> event);

}  // namespace lineobj
