#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modules/lineobj/lineobj.hpp"

namespace lineobj {

/// An event of a verified body as the durable store takes it; the views need to live only
/// during EventStore::Store.
struct IncomingEvent {
  /// Its `webhookEventId`; empty when it has none (or not as a text): it is then stored under
  /// an id of its own and never taken for a repeat.
  std::string_view id;
  /// Its JSON text as it came in the body.
  std::string_view json;
};

/// The key a stored event is known by: the body's `destination` and the event's id.
struct EventKey {
  std::string destination;
  std::string id;
  /// The owner it was stored or claimed under (see EventStore::MayStart).
  std::uint64_t owner = 0;
};

/// What the store made of one body.
struct StoredBody {
  /// Every event committed, or found stored already: the body may be answered 200.
  bool stored = false;
  /// The events to run now, by their place in the body's list, with their keys; the others
  /// were repeats.
  std::vector<std::uint32_t> fresh;
  std::vector<EventKey> keys;
};

/// What a store has done since it started, for the metrics.
struct StoreFigures {
  std::uint64_t commits = 0;          // batches committed
  std::uint64_t commit_failures = 0;  // batches that failed or timed out
  std::uint64_t stored = 0;           // events committed
  std::uint64_t repeats = 0;          // events found stored already
  std::uint64_t claimed = 0;          // events claimed from an owner whose lease lapsed
  std::uint64_t retried = 0;          // runs that threw and were to run again
  std::uint64_t set_aside = 0;        // events set aside after their last attempt
};

/// Where acknowledged events are kept until they have been handled (events.store: database),
/// and how their runs go: the first from memory, right after the commit, on the executor of the
/// webhook; later ones (after a failure, or claimed from a process that died) by the store.
class EventStore {
 public:
  /// Called once per body, on a thread of the store's (or at once, inside Store, when the store
  /// is stopping).
  using Done = std::function<void(StoredBody)>;

  virtual ~EventStore() = default;

  /// Stores the events of one body (`destination`: empty when the body has none) with the time
  /// it was received, together with the other bodies that come meanwhile, and calls `done`
  /// once they are committed or have failed. Never blocks on the database.
  virtual void Store(std::string_view destination, std::span<const IncomingEvent> events,
                     std::chrono::system_clock::time_point received, Done done) = 0;
  /// Whether the events stored under `owner` may start now: false once this process has gone
  /// half its lease without renewing it, after which its events are another's to claim.
  virtual bool MayStart(std::uint64_t owner) const = 0;
  /// Runs `event`'s run number `run` (1: the first) through the store's handler; true when it
  /// returned. One that threw is run again by the store after a pause, or, after its last
  /// attempt, set aside as failed.
  virtual bool Run(const EventKey& key, std::shared_ptr<const EventObject> event,
                   unsigned run) = 0;
  /// Marks events done whose runs returned and whose output has left the process; in batches,
  /// soon.
  virtual void MarkDone(std::span<EventKey> keys) = 0;
  /// Whether a commit or a check of the database failed within `window`: acknowledging a
  /// webhook would then promise what may not hold.
  virtual bool FailedWithin(std::chrono::steady_clock::duration window) const = 0;
  /// Notes a failed check of the database made elsewhere (the monitor's), for FailedWithin.
  virtual void NoteFailure() = 0;
  /// The figures so far; from any thread.
  virtual StoreFigures Figures() const = 0;
};

/// The handler the store runs events through: the event and the number of its run (1: the
/// first; more after a failure or after its process died). It may throw.
using EventHandler = std::function<void(std::shared_ptr<const EventObject>, unsigned run)>;

}  // namespace lineobj

namespace lineobj {

/// The per-event handler with the number of its run (1: the first; more after a failure, or
/// after the process that ran it died), for a handler that must take care when it runs again:
/// today's, MessageEvent, runs the same every time.
void HandleEvent(std::shared_ptr<const EventObject> event, unsigned run);

}  // namespace lineobj
