#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineobj {

/// A text of the records. Those that ParseWebhookBody reads live in their body's storage (see
/// BodyStore); a record made otherwise keeps its texts on the heap.
using Text = std::pmr::string;

/// Where an event comes from (JSON object `source`). Members missing or null stay empty.
struct SourceObject {
  SourceObject() = default;
  /// A record whose texts go to `texts`.
  explicit SourceObject(std::pmr::memory_resource* texts)
      : Type(texts), UserID(texts), GroupID(texts) {}

  Text Type;     // `type`
  Text UserID;   // `userId`
  Text GroupID;  // `groupId`
};

/// One webhook event. Read once, then never modified: tasks share it through `shared_ptr`. One
/// that ParseWebhookBody read keeps its body's storage while it lives, and its `Message` lives in
/// that storage: a copy of the message that is to outlive the event needs storage of its own
/// (boost::json::object(*Message, storage)).
struct EventObject {
  EventObject() = default;
  /// A record whose texts go to `texts`.
  explicit EventObject(std::pmr::memory_resource* texts)
      : Type(texts), ReplyToken(texts), WebhookEventId(texts) {}

  std::shared_ptr<const SourceObject> Source;  // `source`; null when missing or JSON null
  Text Type;                                   // `type`
  std::int64_t Timestamp = 0;                  // `timestamp`
  Text ReplyToken;                             // `replyToken`
  std::optional<boost::json::object> Message;  // `message`, whole; none when missing or null
  /// `webhookEventId`, the platform's name for this event, which a redelivery repeats. Filled only
  /// by a string: a value of any other kind leaves it empty and fails nothing.
  Text WebhookEventId;
};

/// A webhook body (JSON object with `events`). An element that was JSON null is a null entry
/// at its place in `Events`.
struct HookEvent {
  /// What keeps the storage that `Events` lives in while the record lives (null for a record
  /// made otherwise); declared first, so that it goes last.
  std::shared_ptr<const void> Storage;
  std::pmr::vector<std::shared_ptr<const EventObject>> Events;
  /// `destination`, the bot's user id the body is sent to. Filled only by a string: a value of
  /// any other kind leaves it empty and fails nothing.
  Text Destination;
};

class BodyStorage;

/// Storage for the records of the bodies that one thread reads: each body's records go into a
/// storage of their own (room for a body of a few events in place, blocks from the heap beyond),
/// which comes back here once the body's HookEvent and its last event have gone, on whatever
/// thread, for a later body. Reading through a store is for one thread at a time (the one that
/// keeps it, e.g. in its web::IoThread); records read through it may outlive it.
class BodyStore {
 public:
  /// The most storages a store keeps for later bodies.
  static constexpr std::size_t kKept = 64;

  BodyStore();
  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  class Shelf;

 private:
  friend std::optional<HookEvent> ParseWebhookBody(std::string_view body, BodyStore& store);
  std::shared_ptr<BodyStorage> NewStorage();

  std::shared_ptr<Shelf> shelf_;
};

/// Reads a webhook body, exactly as received, into a new record whose storage comes from
/// `store`. Gives none for an empty body, a body that is not one JSON value (white space aside),
/// and a body whose members the records cannot hold; a top-level null gives an empty event
/// list. Members the records do not declare are skipped.
std::optional<HookEvent> ParseWebhookBody(std::string_view body, BodyStore& store);
/// The same with storage for this body alone. Keeps no state: safe from many threads at once.
std::optional<HookEvent> ParseWebhookBody(std::string_view body);

/// The text of each event of a body that ParseWebhookBody accepted, exactly as the body holds it:
/// one view into `body` per entry of the record's `Events`, in order, from the first byte of the
/// element to its last (`null` for a null entry), read from the same `events` member as the
/// record (the last one, names compared unescaped). `out` is cleared first, and stays empty when
/// the body is null, has no `events` or ends with a null one. Gives false, with `out` unspecified,
/// for a body it cannot walk through; a body that ParseWebhookBody accepted is never one, and for
/// one that it refused the texts mean nothing. One pass over the body, allocating nothing but
/// `out`'s growth; keeps no state.
bool RawEventTexts(std::string_view body, std::vector<std::string_view>& out);

/// The per-event handler. An event whose `Type` is exactly "message" needs nothing; any
/// other type is reported on standard output as "line webhook type not match (TYPE)", whole
/// (utils::WriteStdout), without a line break. A null event reports nothing. Never blocks,
/// which lets the webhook run it on an I/O thread; whatever it is made to do must keep to
/// that, or the webhook's tasks must be given a pool (see line::LineWebhook).
void MessageEvent(std::shared_ptr<const EventObject> event);

}  // namespace lineobj
