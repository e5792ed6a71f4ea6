// The durable store of webhook events: a writer thread that commits, in one statement per
// batch, the events of every body handed over while the previous batch was committing; and a
// keeper thread that renews this process's lease, marks handled events in batches, counts
// failed runs, claims the events of owners whose lease lapsed, and trims old keys. Neither ever
// holds a transaction open between statements: each statement is one transaction of its own.

#include "models/event_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "utils/log.hpp"
#include "utils/stop_signals.hpp"

namespace models {
namespace {

using Clock = std::chrono::steady_clock;
using pg::BinaryArray;
using Element = BinaryArray::ElementType;

// How long any statement of the store may take before its connection is given up.
constexpr std::chrono::seconds kStatementBound{5};
// How often the keeper renews the lease (a quarter of it), looks for lapsed owners, trims.
constexpr std::chrono::seconds kClaimEvery{2};
constexpr std::chrono::seconds kTrimEvery{10};
// The most rows one claim or one trim statement takes.
constexpr int kClaimBatch = 256;
// The most runs the store queues for its runner at once.
constexpr int kRunnerRoom = 1024;
constexpr int kTrimBatch = 10000;
// The most events one mark statement takes.
constexpr std::size_t kMarkBatch = 8192;
// How long one trim may go on before the keeper turns to its other work.
constexpr std::chrono::seconds kTrimBudget{3};
// The longest pause between two runs of a failing event.
constexpr std::chrono::minutes kLongestPause{1};

// One statement per batch: the keys go in first (a key stored already is a repeat, and a key
// that another transaction holds uncommitted is waited on), then the events whose keys went in;
// the places of those in the batch come back.
constexpr std::string_view kStoreBatch = R"sql(
WITH input AS (
  SELECT * FROM unnest($1::text[], $2::text[], $3::int4[], $4::bytea[], $5::int8[])
    WITH ORDINALITY AS i(destination, event_id, position, body, received_us, n)),
keys AS (
  INSERT INTO public.event_keys (destination, event_id, received_at)
  SELECT destination, event_id, timestamptz 'epoch' + received_us * interval '1 microsecond'
  FROM input ORDER BY n
  ON CONFLICT DO NOTHING
  RETURNING destination, event_id),
queued AS (
  INSERT INTO public.event_queue (destination, event_id, position, body, received_at, owner, runs)
  SELECT i.destination, i.event_id, i.position, i.body,
         timestamptz 'epoch' + i.received_us * interval '1 microsecond', $6::uuid, 1
  FROM input i JOIN keys k USING (destination, event_id)
  RETURNING destination, event_id)
SELECT i.n FROM input i JOIN queued q USING (destination, event_id))sql";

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

constexpr std::string_view kRegister =
    "INSERT INTO public.event_owners (owner) VALUES ($1::uuid)";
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

constexpr std::string_view kTablesThere = R"sql(
SELECT to_regclass('public.event_keys') IS NOT NULL AND to_regclass('public.event_queue') IS NOT NULL
   AND to_regclass('public.event_owners') IS NOT NULL)sql";

std::string NewUuid() {
  std::random_device random;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char bits[16];
  for (unsigned char& b : bits) b = static_cast<unsigned char>(byte(random));
  bits[6] = (bits[6] & 0x0f) | 0x40;  // version 4
  bits[8] = (bits[8] & 0x3f) | 0x80;  // the variant of RFC 4122
  std::string text;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::snprintf(hex, sizeof hex, "%02x", bits[i]);
    text += hex;
  }
  return text;
}

std::int64_t MicrosSinceEpoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

Clock::rep Stamp(Clock::time_point at) { return at.time_since_epoch().count(); }
Clock::time_point FromStamp(Clock::rep stamp) { return Clock::time_point(Clock::duration(stamp)); }

template <class Int>
Int IntOf(std::string_view text) {
  Int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

pg::Param TextParam(const std::string& text) { return pg::Param{text, 0, false}; }

struct KeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
    return std::hash<std::string_view>()(key.first) * 31 + std::hash<std::string_view>()(key.second);
  }
};

}  // namespace

struct EventStore::Body {
  std::string destination;
  std::vector<std::string> ids;
  std::vector<std::string> jsons;
  std::int64_t received_us = 0;
  Clock::time_point handed;
  std::size_t bytes = 0;
  Done done;
};

struct EventStore::Retry {
  Clock::time_point due;
  lineobj::EventKey key;
  std::shared_ptr<const lineobj::EventObject> event;
  unsigned run = 0;
};

EventStoreSettings StoreSettingsOf(const config::Config& config, std::string url) {
  EventStoreSettings settings;
  settings.url = std::move(url);
  const config::Events& events = config.Events;
  settings.keep = std::chrono::hours(events.KeepHours != 0 ? events.KeepHours : config::kDefaultKeepHours);
  settings.attempts =
      static_cast<unsigned>(events.Attempts != 0 ? events.Attempts : config::kDefaultAttempts);
  return settings;
}

namespace {

// `url` with the connection's name for pg_stat_activity, so that an operator tells the store's
// two connections from the pool's.
std::string Named(const std::string& url, std::string_view name) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "application_name=" +
           std::string(name);
  }
  return url + " application_name=" + std::string(name);
}

}  // namespace

EventStore::EventStore(EventStoreSettings settings)
    : settings_(std::move(settings)),
      marker_db_(Named(settings_.url, kMarkerName)),
      keeper_db_(Named(settings_.url, kKeeperName)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(settings_.writers, 1); ++i) {
    writer_dbs_.push_back(std::make_unique<pg::BoundedConnection>(Named(settings_.url, kWriterName)));
  }
}

utils::Result<std::unique_ptr<EventStore>> EventStore::Start(EventStoreSettings settings) {
  std::unique_ptr<EventStore> store(new EventStore(std::move(settings)));
  const auto deadline = Clock::now() + kStatementBound;
  pg::Result<pg::Rows> there = store->keeper_db_.Query(kTablesThere, {}, deadline);
  if (!there) return utils::Error{"events: " + there.error().text};
  if (there->Text(0, 0) != "t") {
    return utils::Error{
        "events.store is database, but the database has no event store: deploy it by "
        "starting cardbot once with -dbtool"};
  }
  store->owners_.push_back(NewUuid());
  const pg::Param owner[] = {TextParam(store->owners_.back())};
  pg::Result<pg::Rows> registered = store->keeper_db_.Query(kRegister, owner, deadline);
  if (!registered) return utils::Error{"events: " + registered.error().text};
  store->renewed_at_ = Stamp(Clock::now());
  // Started before the stop signals are blocked, its threads must take none of them.
  utils::NoSignalsHere no_signals;
  store->runner_ = std::make_unique<utils::WorkerPool>(2, kRunnerRoom);
  for (auto& db : store->writer_dbs_) {
    store->writers_.emplace_back([s = store.get(), db = db.get()] { s->WriterLoop(*db); });
  }
  store->marker_ = std::thread([s = store.get()] { s->MarkerLoop(); });
  store->keeper_ = std::thread([s = store.get()] { s->KeeperLoop(); });
  return store;
}

EventStore::~EventStore() { Stop(); }

void EventStore::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  writer_wakes_.notify_all();
  for (std::thread& writer : writers_) writer.join();
  {
    // The runs already queued end here, and their marks go with the keeper's last turn.
    std::lock_guard lock(runner_mu_);
    runner_.reset();
  }
  EndThread(marker_ends_, marker_wakes_, marker_);
  EndThread(keeper_ends_, keeper_wakes_, keeper_);
}

std::string EventStore::OwnerId(std::uint64_t owner) const {
  std::lock_guard lock(mu_);
  return owners_[owner];
}

void EventStore::Store(std::string_view destination,
                       std::span<const lineobj::IncomingEvent> events,
                       std::chrono::system_clock::time_point received, Done done) {
  Body body;
  body.destination = std::string(destination);
  body.received_us = MicrosSinceEpoch(received);
  body.handed = Clock::now();
  body.done = std::move(done);
  body.ids.reserve(events.size());
  body.jsons.reserve(events.size());
  for (const lineobj::IncomingEvent& event : events) {
    body.ids.emplace_back(event.id);
    body.jsons.emplace_back(event.json);
    body.bytes += event.id.size() + event.json.size() + destination.size();
  }
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    body.done(lineobj::StoredBody{});
    return;
  }
  // An event without an id of the platform's gets one that no other event has, anywhere: this
  // owner's id and a count.
  for (std::string& id : body.ids) {
    if (id.empty()) id = "~" + owners_.front() + "." + std::to_string(next_own_id_++);
  }
  const bool first = pending_.empty();
  pending_.push_back(std::move(body));
  lock.unlock();
  if (first) writer_wakes_.notify_one();
}

void EventStore::EndThread(bool& ends, std::condition_variable& wakes, std::thread& thread) {
  {
    std::lock_guard lock(mu_);
    ends = true;
  }
  wakes.notify_all();
  if (thread.joinable()) thread.join();
}

void EventStore::WriterLoop(pg::BoundedConnection& db) {
  std::vector<Body> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      writer_wakes_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and everything committed
      // The bodies that came while the last batch committed, up to the bounds; a body larger
      // than the byte bound goes alone.
      std::size_t events = 0;
      std::size_t bytes = 0;
      while (!pending_.empty()) {
        const Body& next = pending_.front();
        if (!batch.empty() && (events + next.ids.size() > settings_.batch_events ||
                               bytes + next.bytes > settings_.batch_bytes)) {
          break;
        }
        events += next.ids.size();
        bytes += next.bytes;
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
    }
    Commit(batch, db);
    batch.clear();
  }
}

void EventStore::Commit(std::vector<Body>& bodies, pg::BoundedConnection& db) {
  // Each key goes in once, in the order of the keys, so that two batches that share keys (on
  // two replicas, from a redelivery) take them in the same order and never deadlock; a key seen
  // earlier in the batch is a repeat.
  struct Row {
    std::uint32_t body;
    std::uint32_t event;
  };
  std::vector<Row> rows;
  std::unordered_set<std::pair<std::string_view, std::string_view>, KeyHash> seen;
  std::vector<lineobj::StoredBody> outcomes(bodies.size());
  const Clock::time_point now = Clock::now();
  for (std::uint32_t b = 0; b < bodies.size(); ++b) {
    const Body& body = bodies[b];
    // Answered already (503) while it waited: a redelivery will bring it again.
    if (now - body.handed >= settings_.answer_bound) continue;
    outcomes[b].stored = true;
    for (std::uint32_t e = 0; e < body.ids.size(); ++e) {
      if (seen.emplace(body.destination, body.ids[e]).second) rows.push_back({b, e});
    }
  }
  auto key_of = [&bodies](const Row& row) {
    const Body& body = bodies[row.body];
    return std::pair<std::string_view, std::string_view>(body.destination, body.ids[row.event]);
  };
  std::sort(rows.begin(), rows.end(),
            [&key_of](const Row& a, const Row& b) { return key_of(a) < key_of(b); });

  const std::uint64_t owner = current_owner_.load();
  const std::string owner_id = OwnerId(owner);
  bool failed = false;
  if (!rows.empty()) {
    BinaryArray destinations(Element::kText), ids(Element::kText), positions(Element::kInt4),
        jsons(Element::kBytea), received(Element::kInt8);
    for (const Row& row : rows) {
      const Body& body = bodies[row.body];
      destinations.Add(std::string_view(body.destination));
      ids.Add(std::string_view(body.ids[row.event]));
      positions.Add(static_cast<std::int32_t>(row.event));
      jsons.Add(std::string_view(body.jsons[row.event]));
      received.Add(body.received_us);
    }
    const pg::Param params[] = {destinations.AsParam(), ids.AsParam(), positions.AsParam(),
                                jsons.AsParam(),        received.AsParam(), TextParam(owner_id)};
    pg::Result<pg::Rows> fresh = db.Query(kStoreBatch, params, now + kStatementBound);
    if (fresh) {
      for (int i = 0; i < fresh->Count(); ++i) {
        const Row& row = rows[IntOf<std::size_t>(fresh->Text(i, 0)) - 1];
        outcomes[row.body].fresh.push_back(row.event);
      }
    } else {
      failed = true;
      failed_at_ = Stamp(Clock::now());
      utils::LogLine("events: a commit failed: " + fresh.error().text);
      // What the server did with it is not known: this owner's events go to a claim, under an
      // owner that no longer renews, rather than be left with one that does.
      Retire();
    }
  }
  for (std::uint32_t b = 0; b < bodies.size(); ++b) {
    lineobj::StoredBody& outcome = outcomes[b];
    if (failed) outcome = lineobj::StoredBody{};
    std::sort(outcome.fresh.begin(), outcome.fresh.end());
    for (std::uint32_t e : outcome.fresh) {
      outcome.keys.push_back({bodies[b].destination, bodies[b].ids[e], owner});
    }
    bodies[b].done(std::move(outcome));
  }
}

bool EventStore::MayStart(std::uint64_t owner) const {
  return owner == current_owner_.load() &&
         Clock::now() - FromStamp(renewed_at_.load()) < settings_.lease / 2;
}

bool EventStore::Run(const lineobj::EventKey& key, std::shared_ptr<const lineobj::EventObject> event,
                     unsigned run) {
  try {
    settings_.handler(event, run);
    return true;
  } catch (...) {
  }
  const bool last = run >= settings_.attempts;
  if (last) {
    utils::LogLine("events: " + key.destination + " " + key.id + " set aside after " +
                   std::to_string(run) + " runs");
  }
  std::lock_guard lock(mu_);
  failures_.push_back(key);
  failures_final_.push_back(last);
  if (!last) {
    auto pause = settings_.first_pause * (1u << std::min(run - 1, 10u));
    retries_.push_back({Clock::now() + std::min<Clock::duration>(pause, kLongestPause), key,
                        std::move(event), run + 1});
  }
  keeper_wakes_.notify_one();
  return false;
}

void EventStore::MarkDone(std::span<lineobj::EventKey> keys) {
  if (keys.empty()) return;
  std::lock_guard lock(mu_);
  const bool first = marks_.empty();
  for (lineobj::EventKey& key : keys) marks_.push_back(std::move(key));
  if (first) marker_wakes_.notify_one();
}

bool EventStore::FailedWithin(std::chrono::steady_clock::duration window) const {
  const Clock::rep failed = failed_at_.load();
  return failed != 0 && Clock::now() - FromStamp(failed) < window;
}

void EventStore::NoteFailure() { failed_at_ = Stamp(Clock::now()); }

void EventStore::Retire() {
  // The keeper registers the next owner; until then the current one goes on.
  std::lock_guard lock(mu_);
  retire_ = true;
  keeper_wakes_.notify_one();
}

}  // namespace models

namespace models {
namespace {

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
    utils::LogLine("events: " + rows.error().text);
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
      keeper_wakes_.wait_until(lock, wake,
                               [this] { return keeper_ends_ || retire_ || !failures_.empty(); });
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

void EventStore::MarkerLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      marker_wakes_.wait(lock, [this] { return marker_ends_ || !marks_.empty(); });
      // Its last turn once nothing is left to mark: the writers and the runs have ended.
      if (marks_.empty()) return;
    }
    FlushMarks();
  }
}

bool EventStore::FlushMarks() {
  std::vector<lineobj::EventKey> keys;
  {
    std::lock_guard lock(mu_);
    // At most a statement's worth: a large mark holds the rest back no longer than it takes.
    const std::size_t take = std::min(marks_.size(), kMarkBatch);
    keys.assign(std::make_move_iterator(marks_.begin()), std::make_move_iterator(marks_.begin() + take));
    marks_.erase(marks_.begin(), marks_.begin() + take);
  }
  if (keys.empty()) return true;
  bool all = true;
  for (std::uint64_t owner : OwnersOf(keys)) {
    BinaryArray destinations(Element::kText), ids(Element::kText);
    KeysOf(keys, owner, destinations, ids);
    const std::string owner_id = OwnerId(owner);
    const pg::Param params[] = {destinations.AsParam(), ids.AsParam(), TextParam(owner_id)};
    // Marks that fail are not tried again: their events run once more after a claim, which
    // at-least-once delivery allows, rather than pile up while the database is away.
    all = Keep(marker_db_, kMarkDone, params).ok() && all;
  }
  return all;
}

bool EventStore::FlushFailures() {
  std::vector<lineobj::EventKey> keys;
  std::vector<bool> final;
  {
    std::lock_guard lock(mu_);
    keys.swap(failures_);
    final.swap(failures_final_);
  }
  bool all = true;
  for (std::uint64_t owner : OwnersOf(keys)) {
    BinaryArray destinations(Element::kText), ids(Element::kText), finals(Element::kInt4);
    KeysOf(keys, owner, destinations, ids);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].owner == owner) finals.Add(static_cast<std::int32_t>(final[i] ? 1 : 0));
    }
    const std::string owner_id = OwnerId(owner);
    const pg::Param params[] = {destinations.AsParam(), ids.AsParam(), finals.AsParam(),
                                TextParam(owner_id)};
    all = Keep(keeper_db_, kRunFailed, params).ok() && all;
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
  const std::string owner_id = OwnerId(current_owner_.load());
  if (!MayStart(current_owner_.load())) return false;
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
                          current_owner_.load()};
    const unsigned run = IntOf<unsigned>(claimed->Text(i, 2));
    if (claimed->Text(i, 3) != "t") {
      utils::LogLine("events: " + key.destination + " " + key.id + " set aside after " +
                     std::to_string(run - 1) + " runs");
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
