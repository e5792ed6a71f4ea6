// The durable store of webhook events, its marker's and keeper's side: the marker marks handled
// events done in batches; the keeper renews this process's lease, counts failed runs and sets
// aside the last, claims the events of owners whose lease lapsed, and trims old keys. Each
// statement is a transaction of its own.

#include <algorithm>
#include <iterator>
#include <utility>

#include "models/event_store.hpp"
#include "models/event_store_parts.hpp"
#include "utils/log.hpp"

namespace models {
namespace {

using namespace store;

// Done: the event leaves the queue and its key records when, for as long as this owner still
// holds it; the key stays for the trim.
constexpr std::string_view kMarkDone = R"sql(
WITH done AS (
  DELETE FROM public.event_queue q
  USING unnest($1::text[], $2::text[]) AS k(destination, event_id)
  WHERE q.destination = k.destination AND q.event_id = k.event_id AND q.owner = $3::uuid
  RETURNING q.destination, q.event_id)
UPDATE public.event_keys e SET handled_at = clock_timestamp()
FROM done d WHERE e.destination = d.destination AND e.event_id = d.event_id)sql";

// A run that threw: one more run counted, or (final) the event set aside.
constexpr std::string_view kRunFailed = R"sql(
UPDATE public.event_queue q
SET runs = q.runs + 1 - f.final, failed_at = CASE WHEN f.final = 1 THEN clock_timestamp() END
FROM unnest($1::text[], $2::text[], $3::int4[]) AS f(destination, event_id, final)
WHERE q.destination = f.destination AND q.event_id = f.event_id AND q.owner = $4::uuid)sql";

constexpr std::string_view kRenew = R"sql(
UPDATE public.event_owners SET renewed_at = clock_timestamp()
WHERE owner = $1::uuid AND renewed_at > clock_timestamp() - $2::int8 * interval '1 millisecond'
RETURNING 1)sql";

constexpr std::string_view kUnregister =
    "DELETE FROM public.event_owners WHERE owner = ANY ($1::text[]::uuid[])";

// Unfinished events whose owner has not renewed within the lease (or has gone), oldest first,
// passing over those another replica is claiming; a claim counts as a run, and one past the
// last attempt is set aside instead of run.
constexpr std::string_view kClaim = R"sql(
WITH lapsed AS (
  SELECT q.destination, q.event_id FROM public.event_queue q
  WHERE q.failed_at IS NULL AND q.owner <> $1::uuid
    AND NOT EXISTS (SELECT 1 FROM public.event_owners o WHERE o.owner = q.owner
                    AND o.renewed_at > clock_timestamp() - $2::int8 * interval '1 millisecond')
  ORDER BY q.received_at LIMIT $3::int4
  FOR UPDATE OF q SKIP LOCKED)
UPDATE public.event_queue q
SET owner = $1::uuid, runs = q.runs + 1,
    failed_at = CASE WHEN q.runs + 1 > $4::int4 THEN clock_timestamp() END
FROM lapsed l WHERE q.destination = l.destination AND q.event_id = l.event_id
RETURNING q.destination, q.event_id, q.runs, q.failed_at IS NULL, convert_from(q.body, 'UTF8'))sql";

constexpr std::string_view kTrimKeys = R"sql(
WITH old AS (
  SELECT ctid FROM public.event_keys
  WHERE received_at < clock_timestamp() - $1::int8 * interval '1 hour'
    AND handled_at < clock_timestamp() - $1::int8 * interval '1 hour'
  ORDER BY received_at LIMIT $2::int4 FOR UPDATE SKIP LOCKED),
gone AS (DELETE FROM public.event_keys k USING old WHERE k.ctid = old.ctid RETURNING 1)
SELECT count(*) FROM gone)sql";

constexpr std::string_view kTrimOwners =
    "DELETE FROM public.event_owners WHERE renewed_at < clock_timestamp() - interval '1 hour'";

// The keys of `keys` owned by `owner`, as two text arrays.
void KeysOf(const std::vector<lineobj::EventKey>& keys, std::uint64_t owner,
            BinaryArray& destinations, BinaryArray& ids) {
  for (const lineobj::EventKey& key : keys) {
    if (key.owner != owner) continue;
    destinations.Add(std::string_view(key.destination));
    ids.Add(std::string_view(key.id));
  }
}

// The owners among `keys`, each once.
std::vector<std::uint64_t> OwnersOf(const std::vector<lineobj::EventKey>& keys) {
  std::vector<std::uint64_t> owners;
  for (const lineobj::EventKey& key : keys) {
    if (std::find(owners.begin(), owners.end(), key.owner) == owners.end()) {
      owners.push_back(key.owner);
    }
  }
  return owners;
}

}  // namespace

pg::Result<pg::Rows> EventStore::Keep(pg::BoundedConnection& db, std::string_view sql,
                                      std::span<const pg::Param> params) {
  pg::Result<pg::Rows> rows = db.Query(sql, params, Clock::now() + kStatementBound);
  if (!rows) {
    failed_at_ = Stamp(Clock::now());
    failure_log_->Note(rows.error().text);
  }
  return rows;
}

void EventStore::KeeperLoop() {
  const Clock::time_point started = Clock::now();
  Clock::time_point next_renew = started + settings_.lease / 4;
  Clock::time_point next_claim = started;  // what died before this process started, at once
  Clock::time_point next_trim = started;  // what aged while no process ran, at once
  for (;;) {
    bool last_turn = false;
    {
      std::unique_lock lock(mu_);
      Clock::time_point wake = std::min(next_renew, next_trim);
      if (settings_.claims) wake = std::min(wake, next_claim);
      for (const Retry& retry : retries_) wake = std::min(wake, retry.due);
      if (!failures_.empty()) wake = std::min(wake, failures_wait_until_);
      keeper_wakes_.wait_until(lock, wake, [this] {
        return keeper_ends_ || retire_ ||
               (!failures_.empty() && Clock::now() >= failures_wait_until_);
      });
      last_turn = keeper_ends_;
    }
    FlushFailures();
    if (last_turn) {
      Unregister();
      return;
    }
    const Clock::time_point now = Clock::now();
    bool retire = false;
    {
      std::lock_guard lock(mu_);
      retire = retire_;
    }
    if (retire) TakeNextOwner();
    if (now >= next_renew) {
      Renew();
      next_renew = now + settings_.lease / 4;
    }
    if (settings_.claims && now >= next_claim) {
      while (Claim()) {
      }
      next_claim = now + kClaimEvery;
    }
    if (now >= next_trim) {
      Trim();
      next_trim = now + kTrimEvery;
    }
    RunDue();
  }
}

void EventStore::MarkerLoop(pg::BoundedConnection& db) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      marker_wakes_.wait(lock, [this] { return marker_ends_ || !marks_.empty(); });
      // Its last turn once nothing is left to mark: the writers and the runs have ended.
      if (marks_.empty()) return;
    }
    if (FlushMarks(db)) continue;
    // The database is away: the marks wait for it, a pause at a time. At the end they are let
    // go: their events stay stored, and run again once claimed.
    std::unique_lock lock(mu_);
    if (marker_wakes_.wait_for(lock, kRetryPause, [this] { return marker_ends_; })) {
      marks_.clear();
      return;
    }
  }
}

bool EventStore::FlushMarks(pg::BoundedConnection& db) {
  std::vector<lineobj::EventKey> keys;
  {
    std::lock_guard lock(mu_);
    // At most a statement's worth: a large mark holds the rest back no longer than it takes,
    // and another marker takes what is left.
    const std::size_t take = std::min(marks_.size(), kMarkBatch);
    keys.assign(std::make_move_iterator(marks_.begin()), std::make_move_iterator(marks_.begin() + take));
    marks_.erase(marks_.begin(), marks_.begin() + take);
    if (!marks_.empty()) marker_wakes_.notify_one();
  }
  if (keys.empty()) return true;
  bool all = true;
  for (std::uint64_t owner : OwnersOf(keys)) {
    BinaryArray destinations(Element::kText), ids(Element::kText);
    KeysOf(keys, owner, destinations, ids);
    const std::string owner_id = OwnerId(owner);
    const pg::Param params[] = {destinations.AsParam(), ids.AsParam(), TextParam(owner_id)};
    if (Keep(db, kMarkDone, params)) continue;
    // Tried again later: an event left unmarked under an owner that still renews would never
    // be claimed.
    all = false;
    std::lock_guard lock(mu_);
    for (lineobj::EventKey& key : keys) {
      if (key.owner == owner) marks_.push_back(std::move(key));
    }
  }
  return all;
}

bool EventStore::FlushFailures() {
  std::vector<Failure> failures;
  {
    std::lock_guard lock(mu_);
    failures.swap(failures_);
  }
  std::vector<lineobj::EventKey> keys;
  for (const Failure& failure : failures) keys.push_back(failure.key);
  bool all = true;
  for (std::uint64_t owner : OwnersOf(keys)) {
    BinaryArray destinations(Element::kText), ids(Element::kText), finals(Element::kInt4);
    KeysOf(keys, owner, destinations, ids);
    for (const Failure& failure : failures) {
      if (failure.key.owner == owner) finals.Add(static_cast<std::int32_t>(failure.final ? 1 : 0));
    }
    const std::string owner_id = OwnerId(owner);
    const pg::Param params[] = {destinations.AsParam(), ids.AsParam(), finals.AsParam(),
                                TextParam(owner_id)};
    if (Keep(keeper_db_, kRunFailed, params)) continue;
    // Counted again later, as the marks are: one set aside but not recorded so would stay
    // unfinished under an owner that still renews.
    all = false;
    std::lock_guard lock(mu_);
    for (Failure& failure : failures) {
      if (failure.key.owner == owner) failures_.push_back(std::move(failure));
    }
    failures_wait_until_ = Clock::now() + kRetryPause;
  }
  return all;
}

bool EventStore::Renew() {
  const Clock::time_point sent = Clock::now();
  const std::string owner_id = OwnerId(current_owner_.load());
  const std::string lease = std::to_string(settings_.lease.count());
  const pg::Param params[] = {TextParam(owner_id), TextParam(lease)};
  pg::Result<pg::Rows> renewed = Keep(keeper_db_, kRenew, params);
  if (!renewed) return false;
  if (renewed->Count() == 0) {
    // The lease lapsed (the database was away longer than it): the events are another's now.
    utils::LogLine("events: this process's lease lapsed; it goes on under a new owner");
    return TakeNextOwner();
  }
  renewed_at_ = Stamp(sent);
  return true;
}

bool EventStore::TakeNextOwner() {
  const Clock::time_point sent = Clock::now();
  const std::string next = NewUuid();
  const pg::Param params[] = {TextParam(next)};
  if (!Keep(keeper_db_, kRegister, params)) return false;
  std::lock_guard lock(mu_);
  owners_.push_back(next);
  current_owner_ = owners_.size() - 1;
  renewed_at_ = Stamp(sent);
  retire_ = false;
  return true;
}

bool EventStore::Claim() {
  const std::uint64_t owner = current_owner_.load();
  if (!MayStart(owner)) return false;
  const std::string owner_id = OwnerId(owner);
  const std::string lease = std::to_string(settings_.lease.count());
  // No more than the runner has room for: the rest wait for the next claim.
  const int room = kRunnerRoom - static_cast<int>(runs_queued_.load());
  if (room <= 0) return false;
  const int batch = std::min(kClaimBatch, room);
  const std::string limit = std::to_string(batch);
  const std::string attempts = std::to_string(settings_.attempts);
  const pg::Param params[] = {TextParam(owner_id), TextParam(lease), TextParam(limit),
                              TextParam(attempts)};
  pg::Result<pg::Rows> claimed = Keep(keeper_db_, kClaim, params);
  if (!claimed) return false;
  for (int i = 0; i < claimed->Count(); ++i) {
    lineobj::EventKey key{std::string(claimed->Text(i, 0)), std::string(claimed->Text(i, 1)),
                          owner};
    const unsigned run = IntOf<unsigned>(claimed->Text(i, 2));
    claimed_.fetch_add(1, std::memory_order_relaxed);
    if (claimed->Text(i, 3) != "t") {
      NoteSetAside(key, run - 1);
      continue;
    }
    std::optional<lineobj::HookEvent> body = lineobj::ParseWebhookBody(
        "{\"events\":[" + std::string(claimed->Text(i, 4)) + "]}");
    if (!body || body->Events.size() != 1 || body->Events[0] == nullptr) continue;
    RunLater(std::move(key), std::move(body->Events[0]), run);
  }
  return claimed->Count() == batch;
}

bool EventStore::Trim() {
  const std::string hours = std::to_string(settings_.keep.count());
  const std::string limit = std::to_string(kTrimBatch);
  const pg::Param params[] = {TextParam(hours), TextParam(limit)};
  const Clock::time_point until = Clock::now() + kTrimBudget;
  // Small deletes, each its own transaction, until the old keys are gone or the budget is spent.
  for (;;) {
    pg::Result<pg::Rows> gone = Keep(keeper_db_, kTrimKeys, params);
    if (!gone) return false;
    if (IntOf<int>(gone->Text(0, 0)) < kTrimBatch || Clock::now() >= until) break;
  }
  return Keep(keeper_db_, kTrimOwners, {}).ok();
}

bool EventStore::Unregister() {
  BinaryArray owners(Element::kText);
  {
    std::lock_guard lock(mu_);
    for (const std::string& owner : owners_) owners.Add(std::string_view(owner));
  }
  const pg::Param params[] = {owners.AsParam()};
  return Keep(keeper_db_, kUnregister, params).ok();
}

void EventStore::NoteSetAside(const lineobj::EventKey& key, unsigned runs) {
  set_aside_.fetch_add(1, std::memory_order_relaxed);
  utils::LogLine("events: " + key.destination + " " + key.id + " set aside after " +
                 std::to_string(runs) + " runs");
}

void EventStore::RunDue() {
  std::vector<Retry> due;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    auto later = std::partition(retries_.begin(), retries_.end(),
                                [now](const Retry& retry) { return retry.due > now; });
    std::move(later, retries_.end(), std::back_inserter(due));
    retries_.erase(later, retries_.end());
  }
  for (Retry& retry : due) RunLater(std::move(retry.key), std::move(retry.event), retry.run);
}

void EventStore::RunLater(lineobj::EventKey key, std::shared_ptr<const lineobj::EventObject> event,
                          unsigned run) {
  const std::uint64_t owner = key.owner;
  auto task = [this, key = std::move(key), event = std::move(event), run]() mutable {
    if (Run(key, event, run)) MarkDone(std::span<lineobj::EventKey>(&key, 1));
    runs_queued_.fetch_sub(1);
  };
  // Stopping, or this owner's lease is in doubt: the event stays stored, for a claim.
  if (!MayStart(owner)) return;
  std::lock_guard lock(runner_mu_);
  if (runner_ == nullptr) return;
  runs_queued_.fetch_add(1);
  runner_->Submit(utils::Task(std::move(task)));
}

}  // namespace models
