// models::EventStore against a real PostgreSQL: what a body's events come to (stored once, a
// repeat found, events without ids kept apart), marks, retries of a handler that throws, and
// claims of the events of an owner whose lease lapsed.

#include "models/event_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/schema/schema.hpp"
#include "pg/pg.hpp"
#include "support/pg_fixture.hpp"

namespace models {
namespace {

using namespace std::chrono_literals;
using lineobj::IncomingEvent;
using lineobj::StoredBody;

// A database with the store's tables, and a store on it whose handler counts the runs of each
// event type (and throws while a type's throws last).
class EventStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = support::CreateDatabase();
    auto pool = pg::Pool::Open(support::PgUrl(db_));
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
    auto versions = schema::ReadStoreVersions();
    ASSERT_TRUE(versions.ok());
    for (const auto& version : versions->Versions) {
      auto script = schema::ReadSchema(version.File);
      ASSERT_TRUE(script.ok());
      ASSERT_FALSE(pool_->Exec(*script));
    }
  }

  EventStoreSettings Settings() {
    EventStoreSettings settings;
    settings.url = support::PgUrl(db_);
    settings.attempts = 3;
    settings.first_pause = 10ms;
    settings.handler = [this](std::shared_ptr<const lineobj::EventObject> event, unsigned run) {
      std::lock_guard lock(mu_);
      const std::string type(event->Type);
      runs_[type].push_back(run);
      changed_.notify_all();
      if (throws_[type] > 0) {
        --throws_[type];
        throw std::runtime_error("handler failed");
      }
    };
    return settings;
  }

  std::unique_ptr<EventStore> Start(EventStoreSettings settings) {
    auto store = EventStore::Start(std::move(settings));
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text);
    return store.ok() ? std::move(*store) : nullptr;
  }

  // Stores one body and waits for what the store made of it.
  static StoredBody StoreBody(EventStore& store, std::string_view destination,
                              std::vector<IncomingEvent> events) {
    std::promise<StoredBody> done;
    store.Store(destination, events, std::chrono::system_clock::now(),
                [&done](StoredBody body) { done.set_value(std::move(body)); });
    return done.get_future().get();
  }

  std::int64_t Count(const std::string& sql) {
    auto count = pool_->QueryInt64(sql);
    EXPECT_TRUE(count.ok()) << (count.ok() ? "" : count.error().text);
    return count.ok() ? *count : -1;
  }

  // Waits until `type` has run `runs` times, for up to `limit`.
  bool AwaitRuns(const std::string& type, std::size_t runs, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return runs_[type].size() >= runs; });
  }

  std::vector<unsigned> RunsOf(const std::string& type) {
    std::lock_guard lock(mu_);
    return runs_[type];
  }

  // An event whose JSON names its type, as the handler sees it.
  static std::shared_ptr<const lineobj::EventObject> EventOfType(const std::string& type) {
    auto event = std::make_shared<lineobj::EventObject>();
    event->Type = type;
    return event;
  }

  std::string db_;
  std::shared_ptr<pg::Pool> pool_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<unsigned>> runs_;
  std::map<std::string, int> throws_;
};

TEST_F(EventStoreTest, AStoreWithoutItsTablesNamesDbtool) {
  ASSERT_FALSE(pool_->Exec("DROP TABLE public.event_queue"));
  auto store = EventStore::Start(Settings());
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().text.find("-dbtool"), std::string::npos) << store.error().text;
}

TEST_F(EventStoreTest, EachKeyIsStoredOnceAndARepeatIsFoundWhereverItComes) {
  auto store = Start(Settings());
  ASSERT_NE(store, nullptr);
  struct Case {
    const char* name;
    std::vector<IncomingEvent> events;
    std::vector<std::uint32_t> fresh;
  };
  const std::vector<Case> cases = {
      {"new events", {{"A1", R"({"type":"a"})"}, {"A2", R"({"type":"b"})"}}, {0, 1}},
      {"a repeat within the body", {{"B1", "{}"}, {"B1", "{}"}, {"B2", "{}"}}, {0, 2}},
      {"a repeat of an earlier body", {{"A2", "{}"}, {"C1", "{}"}}, {1}},
      {"events without ids never repeat", {{"", "{}"}, {"", "{}"}}, {0, 1}},
      {"a body of repeats alone", {{"A1", "{}"}, {"B2", "{}"}}, {}},
  };
  for (const Case& c : cases) {
    StoredBody stored = StoreBody(*store, "U1", c.events);
    EXPECT_TRUE(stored.stored) << c.name;
    EXPECT_EQ(stored.fresh, c.fresh) << c.name;
    EXPECT_EQ(stored.keys.size(), c.fresh.size()) << c.name;
  }
  // Another destination scopes the same id apart.
  StoredBody other = StoreBody(*store, "U2", {{"A1", "{}"}});
  EXPECT_EQ(other.fresh, std::vector<std::uint32_t>{0});
  EXPECT_EQ(Count("SELECT count(*) FROM event_keys"), 8);
  EXPECT_EQ(Count("SELECT count(*) FROM event_queue"), 8);
  // The JSON is kept as it came, \u0000 included, which jsonb refuses.
  StoredBody nul = StoreBody(*store, "U1", {{"N1", R"({"text":"a\u0000b"})"}});
  EXPECT_EQ(nul.fresh.size(), 1u);
  EXPECT_EQ(Count(R"(SELECT count(*) FROM event_queue WHERE body = convert_to('{"text":"a\u0000b"}', 'UTF8'))"), 1);
}

TEST_F(EventStoreTest, AMarkedEventLeavesTheQueueAndItsKeyStaysARepeat) {
  auto store = Start(Settings());
  ASSERT_NE(store, nullptr);
  StoredBody stored = StoreBody(*store, "U1", {{"M1", R"({"type":"m"})"}, {"M2", "{}"}});
  ASSERT_EQ(stored.keys.size(), 2u);
  store->MarkDone(std::span<lineobj::EventKey>(stored.keys.data(), 1));
  store->Stop();
  EXPECT_EQ(Count("SELECT count(*) FROM event_queue"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM event_keys WHERE handled_at IS NOT NULL"), 1);
  // The clean stop let its owner go: nothing of it is left to renew.
  EXPECT_EQ(Count("SELECT count(*) FROM event_owners"), 0);
  auto again = Start(Settings());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(StoreBody(*again, "U1", {{"M1", "{}"}}).fresh.empty());
}

// A mark the database refuses is sent again once it takes it: left unmarked, the event would stay
// unfinished under an owner that renews, and no replica would ever claim it.
TEST_F(EventStoreTest, AMarkTheDatabaseRefusedIsSentAgain) {
  auto store = Start(Settings());
  ASSERT_NE(store, nullptr);
  StoredBody stored = StoreBody(*store, "U1", {{"R1", "{}"}});
  ASSERT_EQ(stored.keys.size(), 1u);
  ASSERT_FALSE(pool_->Exec("ALTER TABLE event_keys RENAME TO event_keys_away"));
  store->MarkDone(stored.keys);
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(pool_->Exec("ALTER TABLE event_keys_away RENAME TO event_keys"));
  for (int i = 0; i < 100 && Count("SELECT count(*) FROM event_queue") != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM event_queue"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM event_keys WHERE handled_at IS NOT NULL"), 1);
}

TEST_F(EventStoreTest, AHandlerThatThrowsRunsAgainUntilItReturnsOrIsSetAside) {
  auto store = Start(Settings());
  ASSERT_NE(store, nullptr);
  throws_["twice"] = 2;
  throws_["always"] = 100;
  StoredBody stored = StoreBody(*store, "U1", {{"T1", "{}"}, {"T2", "{}"}});
  ASSERT_EQ(stored.keys.size(), 2u);
  EXPECT_FALSE(store->Run(stored.keys[0], EventOfType("twice"), 1));
  EXPECT_FALSE(store->Run(stored.keys[1], EventOfType("always"), 1));
  ASSERT_TRUE(AwaitRuns("twice", 3, 5s));
  ASSERT_TRUE(AwaitRuns("always", 3, 5s));
  std::this_thread::sleep_for(200ms);  // no fourth run comes
  EXPECT_EQ(RunsOf("twice"), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(RunsOf("always"), (std::vector<unsigned>{1, 2, 3}));
  store->Stop();
  // The one that came through is done; the other is kept as failed, for one query to find.
  EXPECT_EQ(Count("SELECT count(*) FROM event_queue WHERE failed_at IS NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM event_queue WHERE failed_at IS NOT NULL AND event_id = 'T2'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM event_keys WHERE event_id = 'T1' AND handled_at IS NOT NULL"), 1);
}

TEST_F(EventStoreTest, TheEventsOfAnOwnerWhoseLeaseLapsedAreClaimedAndNoneWhileItRenews) {
  // Two owners' unfinished events: one renews, one died.
  ASSERT_FALSE(pool_->Exec(R"sql(
    INSERT INTO event_owners (owner) VALUES ('00000000-0000-4000-8000-00000000000a');
    INSERT INTO event_keys (destination, event_id, received_at) VALUES
      ('U1', 'LIVE', now()), ('U1', 'DEAD', now()), ('U1', 'LAST', now());
    INSERT INTO event_queue (destination, event_id, position, body, received_at, owner, runs) VALUES
      ('U1', 'LIVE', 0, convert_to('{"type":"live"}', 'UTF8'), now(), '00000000-0000-4000-8000-00000000000a', 1),
      ('U1', 'DEAD', 0, convert_to('{"type":"dead"}', 'UTF8'), now(), '00000000-0000-4000-8000-00000000000b', 1),
      ('U1', 'LAST', 0, convert_to('{"type":"last"}', 'UTF8'), now(), '00000000-0000-4000-8000-00000000000b', 3))sql"));
  std::atomic<bool> renewing = true;
  std::thread live_owner([&] {
    while (renewing) {
      (void)pool_->Exec("UPDATE event_owners SET renewed_at = clock_timestamp()");
      std::this_thread::sleep_for(100ms);
    }
  });
  EventStoreSettings settings = Settings();
  settings.lease = 1s;
  auto store = Start(std::move(settings));
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(AwaitRuns("dead", 1, 5s));
  EXPECT_EQ(RunsOf("dead"), std::vector<unsigned>{2});  // the claim counts as a run
  // One past its last attempt is set aside, not run.
  EXPECT_TRUE(RunsOf("last").empty());
  std::this_thread::sleep_for(3s);  // the lease and a claim's interval: the live one stays
  EXPECT_TRUE(RunsOf("live").empty());
  renewing = false;
  live_owner.join();
  ASSERT_TRUE(AwaitRuns("live", 1, 6s));
  store->Stop();
  EXPECT_EQ(Count("SELECT count(*) FROM event_queue WHERE failed_at IS NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM event_queue WHERE event_id = 'LAST' AND failed_at IS NOT NULL"), 1);
}

TEST_F(EventStoreTest, KeysHandledLongerAgoThanKeptAreTrimmedAndNoOtherKey) {
  ASSERT_FALSE(pool_->Exec(R"sql(
    INSERT INTO event_keys (destination, event_id, received_at, handled_at) VALUES
      ('U1', 'OLD', now() - interval '26 hours', now() - interval '25 hours'),
      ('U1', 'LATE', now() - interval '26 hours', now() - interval '2 hours'),
      ('U1', 'OPEN', now() - interval '26 hours', NULL),
      ('U1', 'NEW', now(), now()))sql"));
  ASSERT_FALSE(pool_->Exec("INSERT INTO event_keys (destination, event_id, received_at, handled_at) "
                           "SELECT 'U2', 'K' || n, now() - interval '30 hours', now() - interval '29 hours' "
                           "FROM generate_series(1, 25000) AS n"));
  auto store = Start(Settings());  // keep: 24 hours; the trim runs at once
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 100 && Count("SELECT count(*) FROM event_keys") != 3; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  store->Stop();
  // In batches of its own: a key handled within the day, or not handled, stays.
  EXPECT_EQ(Count("SELECT count(*) FROM event_keys WHERE event_id IN ('LATE', 'OPEN', 'NEW')"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM event_keys"), 3);
}

}  // namespace
}  // namespace models
