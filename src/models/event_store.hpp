#pragma once

// The durable store of webhook events on PostgreSQL (events.store: database): group commits of
// the bodies' events, the owner's lease, the marks of handled events, retries, claims of the
// events of processes that died, and the trim of old keys. The tables are those of
// schema/store-*.sql.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "modules/config/config.hpp"
#include "modules/lineobj/event_store.hpp"
#include "pg/pg.hpp"
#include "utils/result.hpp"
#include "utils/worker_pool.hpp"

namespace models {

/// How the store runs; the defaults serve production.
struct EventStoreSettings {
  /// The libpq URL of the database.
  std::string url;
  /// How long a handled event's key is kept to know a repeat.
  std::chrono::hours keep{config::kDefaultKeepHours};
  /// Runs of a failing event before it is set aside.
  unsigned attempts = config::kDefaultAttempts;
  /// Whether this process claims the unfinished events of owners that died.
  bool claims = true;
  /// How long an owner that does not renew keeps its events: a killed process's events run
  /// elsewhere within about this plus kClaimEvery.
  std::chrono::milliseconds lease{20000};
  /// How many commits may be in flight at once, each from a writer of its own.
  std::size_t writers = 2;
  /// How many mark statements may be in flight at once: a mark costs the database about what
  /// its commit did, and one marker fell behind two writers under 10-event bodies.
  std::size_t markers = 2;
  /// The bounds of one commit.
  std::size_t batch_events = 4096;
  std::size_t batch_bytes = 4 << 20;
  /// A body that waited this long for its commit is answered already (503): not stored.
  std::chrono::milliseconds answer_bound{1000};
  /// The first pause before a failed event runs again; it doubles with every run, up to a
  /// minute.
  std::chrono::milliseconds first_pause{1000};
  /// The handler of every event's runs.
  lineobj::EventHandler handler;
};

namespace store {
class FailureLog;
}

/// The application names of the store's connections, as pg_stat_activity shows them.
inline constexpr std::string_view kWriterName = "cardbot-events-writer";
inline constexpr std::string_view kMarkerName = "cardbot-events-marker";
inline constexpr std::string_view kKeeperName = "cardbot-events-keeper";

/// The settings of the `events` section and the database of `config`.
EventStoreSettings StoreSettingsOf(const config::Config& config, std::string url);

/// The durable store; see lineobj::EventStore for what it promises. Threads of its own, each on
/// a connection of its own, every statement bounded in time: the writers of the commits (one
/// commit in flight each), the marker of handled events, and the keeper of everything else
/// (the lease, failed runs, claims, the trim); and a pool for the runs it makes itself.
class EventStore final : public lineobj::EventStore {
 public:
  /// Checks that the store's tables are there (else an error naming -dbtool), registers this
  /// process's owner, and starts the threads.
  static utils::Result<std::unique_ptr<EventStore>> Start(EventStoreSettings settings);
  ~EventStore() override;

  /// Commits what was handed over, marks what was reported done, deletes this process's owner
  /// row (its unfinished events are then anyone's to claim at once) and ends the threads. The
  /// webhook's bodies and tasks must have ended.
  void Stop();

  void Store(std::string_view destination, std::span<const lineobj::IncomingEvent> events,
             std::chrono::system_clock::time_point received, Done done) override;
  bool MayStart(std::uint64_t owner) const override;
  bool Run(const lineobj::EventKey& key, std::shared_ptr<const lineobj::EventObject> event,
           unsigned run) override;
  void MarkDone(std::span<lineobj::EventKey> keys) override;
  bool FailedWithin(std::chrono::steady_clock::duration window) const override;

  void NoteFailure() override;
  lineobj::StoreFigures Figures() const override;

  struct Body;
  struct Retry;
  struct Row;
  // A run that threw: one more run of its event, or (final) the event set aside.
  struct Failure {
    lineobj::EventKey key;
    bool final = false;
  };

 private:
  using Clock = std::chrono::steady_clock;

  explicit EventStore(EventStoreSettings settings);

  void WriterLoop(pg::BoundedConnection& db);
  void Commit(std::vector<Body>& bodies, pg::BoundedConnection& db);
  // The batch's one statement; fills the fresh events' places, or returns false.
  bool Insert(const std::vector<Body>& bodies, const std::vector<Row>& rows,
              std::uint64_t owner, pg::BoundedConnection& db,
              std::vector<lineobj::StoredBody>& outcomes);
  void MarkerLoop(pg::BoundedConnection& db);
  void KeeperLoop();
  // The keeper's statements; each returns whether it went through.
  bool FlushMarks(pg::BoundedConnection& db);
  // Tells threads that their last turn has come, and waits for their end.
  void EndThreads(bool& ends, std::condition_variable& wakes, std::span<std::thread> threads);
  bool FlushFailures();
  bool Renew();
  bool TakeNextOwner();
  bool Claim();
  bool Trim();
  bool Unregister();
  void RunDue();
  // Counts and logs an event set aside after `runs` runs.
  void NoteSetAside(const lineobj::EventKey& key, unsigned runs);
  void RunLater(lineobj::EventKey key, std::shared_ptr<const lineobj::EventObject> event,
                unsigned run);
  // Asks the keeper for a new owner: the current one then renews no more, so that its
  // unfinished events lapse and are claimed.
  void Retire();
  // A statement of the marker's or the keeper's on `db`, within kStatementBound; notes a
  // failure.
  pg::Result<pg::Rows> Keep(pg::BoundedConnection& db, std::string_view sql,
                            std::span<const pg::Param> params);
  std::string OwnerId(std::uint64_t owner) const;

  const EventStoreSettings settings_;
  std::vector<std::unique_ptr<pg::BoundedConnection>> writer_dbs_;
  std::vector<std::unique_ptr<pg::BoundedConnection>> marker_dbs_;
  pg::BoundedConnection keeper_db_;

  mutable std::mutex mu_;
  std::condition_variable writer_wakes_;
  std::condition_variable marker_wakes_;
  std::condition_variable keeper_wakes_;
  bool stopping_ = false;
  bool marker_ends_ = false;  // the writers and the runs have ended: the markers' last turn
  bool keeper_ends_ = false;  // and the marker's: the keeper's
  bool retire_ = false;       // the current owner is to be replaced (see Retire)
  std::deque<Body> pending_;                 // bodies handed over, not yet taken by the writer
  std::deque<lineobj::EventKey> marks_;      // events done, not yet marked, oldest first
  std::vector<Failure> failures_;            // runs that threw, not yet counted in the table
  Clock::time_point failures_wait_until_{};  // counts the database refused wait till then
  std::vector<Retry> retries_;               // the next runs of failed events, by their time
  std::vector<std::string> owners_;          // the owner ids so far; the last is the current one
  std::string own_ids_;  // the ids of events that come without one: this, then a count
  std::atomic<std::uint64_t> next_own_id_ = 0;

  // The figures, each written by one thread but `retried` and `set_aside` (the runs').
  std::atomic<std::uint64_t> commits_ = 0, commit_failures_ = 0, stored_ = 0, repeats_ = 0,
                             claimed_ = 0, retried_ = 0, set_aside_ = 0;
  std::atomic<std::uint64_t> current_owner_ = 0;
  std::atomic<Clock::rep> renewed_at_{0};   // when the last renewal that held was sent
  std::atomic<Clock::rep> failed_at_{0};    // when a commit or check last failed (0: never)

  std::mutex runner_mu_;                        // guards runner_ against Stop
  std::unique_ptr<utils::WorkerPool> runner_;  // retries and claimed events
  std::unique_ptr<store::FailureLog> failure_log_;
  std::atomic<std::size_t> runs_queued_ = 0;
  std::vector<std::thread> writers_;
  std::vector<std::thread> markers_;
  std::thread keeper_;
};

}  // namespace models
