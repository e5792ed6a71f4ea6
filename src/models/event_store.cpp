// The durable store of webhook events, its writers' side: the writers commit, in one statement
// per batch, the events of every body handed over while their last batch was committing; a
// body's outcome goes back through its Done. The marker's and keeper's side is in
// event_keeper.cpp. No statement holds a transaction open past itself.

#include "models/event_store.hpp"

#include <algorithm>
#include <utility>

#include "models/event_store_parts.hpp"
#include "utils/log.hpp"
#include "utils/stop_signals.hpp"

namespace models {
namespace {

using namespace store;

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






constexpr std::string_view kTablesThere = R"sql(
SELECT to_regclass('public.event_keys') IS NOT NULL AND to_regclass('public.event_queue') IS NOT NULL
   AND to_regclass('public.event_owners') IS NOT NULL)sql";

}  // namespace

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
// connections from the pool's, and each kind from the others.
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
      keeper_db_(Named(settings_.url, kKeeperName)),
      failure_log_(std::make_unique<store::FailureLog>()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(settings_.writers, 1); ++i) {
    writer_dbs_.push_back(std::make_unique<pg::BoundedConnection>(Named(settings_.url, kWriterName)));
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(settings_.markers, 1); ++i) {
    marker_dbs_.push_back(std::make_unique<pg::BoundedConnection>(Named(settings_.url, kMarkerName)));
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
  store->own_ids_ = "~" + store->owners_.front() + ".";
  const pg::Param owner[] = {TextParam(store->owners_.back())};
  pg::Result<pg::Rows> registered = store->keeper_db_.Query(kRegister, owner, deadline);
  if (!registered) return utils::Error{"events: " + registered.error().text};
  store->renewed_at_ = Stamp(Clock::now());
  // Every connection at once, so that a server that cannot take them says so now, not under
  // load, and pg_stat_activity shows the store whole.
  for (auto* dbs : {&store->writer_dbs_, &store->marker_dbs_}) {
    for (auto& db : *dbs) {
      if (pg::Status failed = db->Open(deadline)) return utils::Error{"events: " + failed->text};
    }
  }
  // Started before the stop signals are blocked, its threads must take none of them.
  utils::NoSignalsHere no_signals;
  store->runner_ = std::make_unique<utils::WorkerPool>(2, kRunnerRoom);
  for (auto& db : store->writer_dbs_) {
    store->writers_.emplace_back([s = store.get(), db = db.get()] { s->WriterLoop(*db); });
  }
  for (auto& db : store->marker_dbs_) {
    store->markers_.emplace_back([s = store.get(), db = db.get()] { s->MarkerLoop(*db); });
  }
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
  EndThreads(marker_ends_, marker_wakes_, markers_);
  EndThreads(keeper_ends_, keeper_wakes_, std::span<std::thread>(&keeper_, 1));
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
  body.events.reserve(events.size());
  std::size_t size = 0;
  for (const lineobj::IncomingEvent& event : events) size += event.id.size() + event.json.size();
  body.texts.reserve(size);  // an own id, when one is made, may still grow it once
  std::string own_id;
  for (const lineobj::IncomingEvent& event : events) {
    // An event without an id of the platform's gets one that no other event has, anywhere: the
    // first owner's id and a count.
    std::string_view id = event.id;
    if (id.empty()) id = own_id = own_ids_ + std::to_string(next_own_id_.fetch_add(1));
    const auto at = static_cast<std::uint32_t>(body.texts.size());
    body.texts.append(id).append(event.json);
    body.events.push_back({at, static_cast<std::uint32_t>(id.size()),
                           static_cast<std::uint32_t>(at + id.size()),
                           static_cast<std::uint32_t>(event.json.size())});
    body.bytes += id.size() + event.json.size() + destination.size();
  }
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    body.done(lineobj::StoredBody{});
    return;
  }
  const bool first = pending_.empty();
  pending_.push_back(std::move(body));
  lock.unlock();
  if (first) writer_wakes_.notify_one();
}

void EventStore::EndThreads(bool& ends, std::condition_variable& wakes,
                            std::span<std::thread> threads) {
  {
    std::lock_guard lock(mu_);
    ends = true;
  }
  wakes.notify_all();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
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
        if (!batch.empty() && (events + next.Size() > settings_.batch_events ||
                               bytes + next.bytes > settings_.batch_bytes)) {
          break;
        }
        events += next.Size();
        bytes += next.bytes;
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
    }
    Commit(batch, db);
    batch.clear();
  }
}

// One event of a batch, by its body and its place there.
struct EventStore::Row {
  std::uint32_t body;
  std::uint32_t event;
};

namespace {

using Row = EventStore::Row;

// The events of the bodies that are to be stored, each key once (its first copy in the batch),
// in the order of the keys: so two batches that share keys (on two replicas, from a
// redelivery) take them in the same order and never deadlock.
template <class Bodies>
std::vector<Row> KeyedRows(const Bodies& bodies, const std::vector<lineobj::StoredBody>& outcomes) {
  std::vector<Row> rows;
  for (std::uint32_t b = 0; b < bodies.size(); ++b) {
    if (!outcomes[b].stored) continue;
    for (std::uint32_t e = 0; e < bodies[b].Size(); ++e) rows.push_back({b, e});
  }
  auto key_of = [&bodies](const Row& row) {
    return std::pair<std::string_view, std::string_view>(bodies[row.body].destination,
                                                         bodies[row.body].Id(row.event));
  };
  // Stable: of a key's copies the first stays first, and the later ones are repeats.
  std::stable_sort(rows.begin(), rows.end(),
                   [&key_of](const Row& a, const Row& b) { return key_of(a) < key_of(b); });
  auto repeats = std::unique(rows.begin(), rows.end(), [&key_of](const Row& a, const Row& b) {
    return key_of(a) == key_of(b);
  });
  rows.erase(repeats, rows.end());
  return rows;
}

}  // namespace

void EventStore::Commit(std::vector<Body>& bodies, pg::BoundedConnection& db) {
  std::vector<lineobj::StoredBody> outcomes(bodies.size());
  const Clock::time_point now = Clock::now();
  // One answered already (503) while it waited is not stored: a redelivery brings it again.
  for (std::uint32_t b = 0; b < bodies.size(); ++b) {
    outcomes[b].stored = now - bodies[b].handed < settings_.answer_bound;
  }
  const std::vector<Row> rows = KeyedRows(bodies, outcomes);
  const std::uint64_t owner = current_owner_.load();
  if (!rows.empty() && !Insert(bodies, rows, owner, db, outcomes)) {
    for (lineobj::StoredBody& outcome : outcomes) outcome = lineobj::StoredBody{};
  }
  for (std::uint32_t b = 0; b < bodies.size(); ++b) {
    lineobj::StoredBody& outcome = outcomes[b];
    if (outcome.stored) {
      repeats_.fetch_add(bodies[b].Size() - outcome.fresh.size(), std::memory_order_relaxed);
    }
    std::sort(outcome.fresh.begin(), outcome.fresh.end());
    for (std::uint32_t e : outcome.fresh) {
      outcome.keys.push_back({bodies[b].destination, std::string(bodies[b].Id(e)), owner});
    }
    bodies[b].done(std::move(outcome));
  }
}

bool EventStore::Insert(const std::vector<Body>& bodies, const std::vector<Row>& rows,
                        std::uint64_t owner, pg::BoundedConnection& db,
                        std::vector<lineobj::StoredBody>& outcomes) {
  BinaryArray destinations(Element::kText), ids(Element::kText), positions(Element::kInt4),
      jsons(Element::kBytea), received(Element::kInt8);
  for (const Row& row : rows) {
    const Body& body = bodies[row.body];
    destinations.Add(std::string_view(body.destination));
    ids.Add(body.Id(row.event));
    positions.Add(static_cast<std::int32_t>(row.event));
    jsons.Add(body.Json(row.event));
    received.Add(body.received_us);
  }
  const std::string owner_id = OwnerId(owner);
  const pg::Param params[] = {destinations.AsParam(), ids.AsParam(), positions.AsParam(),
                              jsons.AsParam(),        received.AsParam(), TextParam(owner_id)};
  pg::Result<pg::Rows> fresh = db.Query(kStoreBatch, params, Clock::now() + kStatementBound);
  if (!fresh) {
    commit_failures_.fetch_add(1, std::memory_order_relaxed);
    failed_at_ = Stamp(Clock::now());
    failure_log_->Note("a commit failed: " + fresh.error().text);
    // What the server did with it is not known: this owner's events go to a claim, under an
    // owner that no longer renews, rather than be left with one that does.
    Retire();
    return false;
  }
  commits_.fetch_add(1, std::memory_order_relaxed);
  stored_.fetch_add(fresh->Count(), std::memory_order_relaxed);
  for (int i = 0; i < fresh->Count(); ++i) {
    const Row& row = rows[IntOf<std::size_t>(fresh->Text(i, 0)) - 1];
    outcomes[row.body].fresh.push_back(row.event);
  }
  return true;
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
    NoteSetAside(key, run);
  } else {
    retried_.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard lock(mu_);
  failures_.push_back({key, last});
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

lineobj::StoreFigures EventStore::Figures() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  return {.commits = commits_.load(kRelaxed),
          .commit_failures = commit_failures_.load(kRelaxed),
          .stored = stored_.load(kRelaxed),
          .repeats = repeats_.load(kRelaxed),
          .claimed = claimed_.load(kRelaxed),
          .retried = retried_.load(kRelaxed),
          .set_aside = set_aside_.load(kRelaxed)};
}

void EventStore::Retire() {
  // The keeper registers the next owner; until then the current one goes on.
  std::lock_guard lock(mu_);
  retire_ = true;
  keeper_wakes_.notify_one();
}

}  // namespace models
