// The durable event store as an operator runs it (events.store: database), with real processes
// and a real PostgreSQL: bodies answered 200 only once their events are committed, repeats
// recognised across bodies and replicas, 503 while the database is stopped or frozen, a killed
// replica's unfinished events run by another after the lease, and a start without the store's
// tables that names -dbtool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_client.hpp"
#include "router/line/signature.hpp"
#include "support/own_cluster.hpp"
#include "support/pg_fixture.hpp"
#include "support/pg_rows.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr std::string_view kSecret = "store-secret";
constexpr std::string_view kListening = "Listening and serving HTTP on :";
constexpr std::string_view kStored = "events: {store: database}\n";

// One cardbot process on a configuration of its own.
struct Replica {
  Replica(const std::string& config_yaml, std::vector<std::string> args = {}) {
    dir.Write("config.yml", config_yaml);
    process = std::make_unique<support::ChildProcess>(
        support::kCardbotBin, std::move(args), support::ProcessOptions{.workDir = dir.Path()});
    std::optional<std::string> line =
        process->WaitForLine(support::Stream::kStderr, kListening, 60s);
    port = line ? std::stoi(line->substr(line->rfind(':') + 1)) : 0;
  }

  std::string Out() const { return process->Output(support::Stream::kStdout); }
  std::string Err() const { return process->Output(support::Stream::kStderr); }

  support::TempDir dir;
  std::unique_ptr<support::ChildProcess> process;
  int port = 0;
};

// A signed webhook's answer from `port`, with how long it took.
struct Answer {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};

Answer Post(int port, const std::string& body) {
  const auto sent = std::chrono::steady_clock::now();
  abuse::RawClient client(static_cast<unsigned short>(port));
  client.Send("POST /line HTTP/1.1\r\nHost: a\r\nX-Line-Signature: " +
              *line::LineSignature(std::string(kSecret), body) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::optional<abuse::HttpAnswer> answer = client.ReadAnswer(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  return answer ? Answer{answer->status, answer->body, took} : Answer{0, "no answer", took};
}

// An event of type `type`, with `id` as its webhookEventId unless empty.
std::string Event(const std::string& type, const std::string& id = "") {
  std::string event = R"({"type":")" + type + R"(","timestamp":1,"replyToken":"r")";
  if (!id.empty()) event += R"(,"webhookEventId":")" + id + R"(","deliveryContext":{"isRedelivery":false})";
  return event + "}";
}

std::string Body(const std::vector<std::string>& events, const std::string& destination = R"("U1")") {
  std::string list;
  for (const std::string& event : events) list += (list.empty() ? "" : ",") + event;
  return R"({"destination":)" + destination + R"(,"events":[)" + list + "]}";
}

std::string TaskLine(const std::string& type) { return "line webhook type not match (" + type + ")"; }

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until `out()` holds `needle` `times` times, for up to `limit`.
template <class Out>
bool AwaitCount(Out out, const std::string& needle, int times, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Count(out(), needle) < times) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Config(const std::string& db) {
  return support::PgConfigYaml(db, 0, std::string(kSecret)) + std::string(kStored);
}

TEST(EventStoreE2E, EveryEventIsStoredOnceAndRunOnceWhereverItsRepeatsCome) {
  support::FreshDatabase db;
  Replica a(Config(db.Name()), {"-dbtool"});
  ASSERT_NE(a.port, 0) << a.Err();
  Replica b(Config(db.Name()));
  ASSERT_NE(b.port, 0) << b.Err();
  struct Case {
    const char* name;
    Replica& to;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"new events", a, Body({Event("new1", "E1"), Event("new2", "E2")})},
      {"a repeat within the body", a, Body({Event("in3", "E3"), Event("in3again", "E3")})},
      {"a repeat of an earlier body", a, Body({Event("new1again", "E1")})},
      {"a repeat on another replica", b, Body({Event("new2again", "E2"), Event("b4", "E4")})},
      {"events without ids, twice", a, Body({Event("noid")})},
      {"", b, Body({Event("noid")})},
      {"a null entry", a, Body({"null", Event("after_null", "E5")})},
      {"an id that is not a text", a, Body({R"({"type":"oddid","webhookEventId":7})"})},
      {"", a, Body({R"({"type":"oddid","webhookEventId":7})"})},
      {"a destination that is not a text", b, Body({Event("odddest", "E6")}, "[1]")},
      {"", b, Body({Event("odddest", "E6")}, "[1]")},
  };
  for (const Case& c : cases) {
    Answer answer = Post(c.to.port, c.body);
    EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"message":"success"})") << c.name;
  }
  auto both = [&] { return a.Out() + b.Out(); };
  const std::map<std::string, int> runs = {
      {"new1", 1}, {"new2", 1}, {"in3", 1}, {"b4", 1}, {"noid", 2},
      {"after_null", 1}, {"oddid", 2}, {"odddest", 2},
  };
  for (const auto& [type, times] : runs) {
    EXPECT_TRUE(AwaitCount(both, TaskLine(type), times, 10s)) << type << "\n" << both();
  }
  std::this_thread::sleep_for(300ms);  // a run twice would show by now
  for (const auto& [type, times] : runs) EXPECT_EQ(Count(both(), TaskLine(type)), times) << type;
  for (const char* never : {"in3again", "new1again", "new2again"}) {
    EXPECT_EQ(Count(both(), TaskLine(never)), 0) << never;
  }
  // Stored once each, and each marked handled.
  EXPECT_EQ(db.QueryUntil("select count(*) from event_queue", "0\n"), "0\n");
  EXPECT_EQ(db.Query("select count(*), count(handled_at) from event_keys"), "11|11\n");
}

// While PostgreSQL is stopped, then frozen, a body is answered 503 within the store's bound and
// nothing of it is stored; once it is back, 200 again.
TEST(EventStoreE2E, ABodyWhoseCommitFailsOrHangsIsAnswered503AndStoresNothing) {
  support::OwnCluster cluster;
  ASSERT_TRUE(cluster.Started());
  const int monitor = support::ClosedPort();
  Replica service(cluster.ConfigYaml() + "line: {secret: " + std::string(kSecret) + "}\n" +
                      std::string(kStored) + "monitor: {port: " + std::to_string(monitor) + "}\n",
                  {"-dbtool"});
  ASSERT_NE(service.port, 0) << service.Err();
  auto get = [monitor](const std::string& path) {
    abuse::RawClient client(static_cast<unsigned short>(monitor));
    client.Send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    std::optional<abuse::HttpAnswer> answer = client.ReadAnswer();
    return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
  };
  auto ready = [&get] { return get("/ready"); };
  EXPECT_EQ(ready(), "200 ready");
  ASSERT_EQ(Post(service.port, Body({Event("before", "B1")})).status, 200);

  auto expect_refused = [&](const char* how, const std::string& id) {
    Answer answer = Post(service.port, Body({Event("lost" + id, id), Event("lost2" + id, id + "x")}));
    EXPECT_EQ(answer.status, 503) << how << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"message":"events not stored"})") << how;
    EXPECT_LT(answer.took, 1500ms) << how;
  };
  ASSERT_TRUE(cluster.Run("stop"));
  expect_refused("stopped", "S1");
  // An acknowledgement would be a lie for a while: the balancer is told.
  EXPECT_EQ(ready(), "503 events: the database failed within 2s");
  ASSERT_TRUE(cluster.Run("start"));
  // Back within a commit or two: the writer connects again for the next batch.
  Answer back{};
  for (int i = 0; i < 50 && back.status != 200; ++i) back = Post(service.port, Body({Event("back" + std::to_string(i), "K" + std::to_string(i))}));
  EXPECT_EQ(back.status, 200) << back.body;
  std::string became_ready;
  for (int i = 0; i < 60 && became_ready != "200 ready"; ++i) {
    std::this_thread::sleep_for(100ms);
    became_ready = ready();
  }
  EXPECT_EQ(became_ready, "200 ready");
  {
    support::Frozen frozen(cluster.ServerPids());
    expect_refused("frozen", "F1");
  }
  // The operator sees the failures, and what was stored.
  const std::string metrics = get("/metrics");
  EXPECT_THAT(metrics, testing::ContainsRegex("\ncardbot_event_store_commit_failures_total [1-9]"));
  EXPECT_THAT(metrics, testing::ContainsRegex("\ncardbot_event_store_events_stored_total [1-9]"));
  EXPECT_THAT(metrics, HasSubstr(R"(cardbot_webhook_bodies_total{outcome="not_stored"} )"));
  // A refused body may still be committed (the frozen one, once thawed: its redelivery is then
  // a repeat), but whole or not at all, never one event of it alone.
  std::shared_ptr<pg::Pool> pool = *pg::Pool::Open(cluster.Url("test"));
  for (const char* id : {"S1", "F1"}) {
    const std::string stored = support::RowsText(
        *pool, "select count(*) from event_keys where event_id like '" + std::string(id) + "%'");
    EXPECT_TRUE(stored == "0\n" || stored == "2\n") << id << ": " << stored;
  }
  pool->Close();
}

// A replica killed with events it ran but had not marked: another replica runs them once the
// killed one's lease has lapsed.
TEST(EventStoreE2E, AKilledReplicasUnfinishedEventsRunOnAnotherAfterItsLease) {
  support::FreshDatabase db;
  Replica a(Config(db.Name()), {"-dbtool"});
  ASSERT_NE(a.port, 0) << a.Err();
  // A first body marked as usual, so that the marker's connection is open.
  ASSERT_EQ(Post(a.port, Body({Event("first", "KD")})).status, 200);
  ASSERT_EQ(db.QueryUntil("select count(*) from event_queue", "0\n"), "0\n");
  // Its keeper's and marker's connections frozen: it renews and marks nothing from now on.
  std::vector<pid_t> backends;
  for (const char* name : {"cardbot-events-keeper", "cardbot-events-marker"}) {
    const std::string pid = db.Query(
        "select pid from pg_stat_activity where application_name = '" + std::string(name) + "'");
    ASSERT_FALSE(pid.empty()) << name;
    backends.push_back(std::stoi(pid));
  }
  auto frozen = std::make_unique<support::Frozen>(backends);
  Replica b(Config(db.Name()));
  ASSERT_NE(b.port, 0) << b.Err();
  // The next mark goes out and waits on the frozen connection, which the server still runs
  // once thawed; the marks after it wait in the replica.
  ASSERT_EQ(Post(a.port, Body({Event("second", "KE")})).status, 200);
  ASSERT_TRUE(AwaitCount([&] { return a.Out(); }, "(second)", 1, 10s)) << a.Out();
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Post(a.port, Body({Event("killed" + std::to_string(i), "KD" + std::to_string(i))})).status, 200);
  }
  ASSERT_TRUE(AwaitCount([&] { return a.Out(); }, "(killed", 5, 10s)) << a.Out();
  const auto killed = std::chrono::steady_clock::now();
  a.process->Signal(SIGKILL);
  frozen.reset();
  // Not at once: the lease runs from its last renewal, 20 s.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(Count(b.Out(), "(killed"), 0);
  EXPECT_TRUE(AwaitCount([&] { return b.Out(); }, "(killed", 5, 40s)) << b.Out();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed);
  std::printf("[figures] a killed replica's events ran on another %lld s after the kill\n",
              static_cast<long long>(took.count()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Count(b.Out(), TaskLine("killed" + std::to_string(i))), 1);
  EXPECT_EQ(db.QueryUntil("select count(*) from event_queue", "0\n"), "0\n");
  EXPECT_EQ(db.Query("select count(*) from event_keys where handled_at is null"), "0\n");
}

// A stop signal drains: what was read is committed and run and marked, and the owner's row goes,
// so that nothing waits for a lease to lapse.
TEST(EventStoreE2E, AStopSignalDrainsTheStoreAndLetsItsOwnerGo) {
  support::FreshDatabase db;
  Replica service(Config(db.Name()), {"-dbtool"});
  ASSERT_NE(service.port, 0) << service.Err();
  EXPECT_EQ(db.Query("select count(*) from event_owners"), "1\n");
  ASSERT_EQ(Post(service.port, Body({Event("drained", "DR1")})).status, 200);
  service.process->Signal(SIGTERM);
  support::ProcessResult ended = service.process->Wait(10s);
  EXPECT_EQ(ended.termSignal, SIGTERM) << service.Err();
  EXPECT_THAT(service.Err(), HasSubstr("SIGTERM: draining"));
  EXPECT_EQ(Count(service.Out(), TaskLine("drained")), 1);
  EXPECT_EQ(db.Query("select count(*) from event_owners"), "0\n");
  EXPECT_EQ(db.Query("select count(*), count(handled_at) from event_keys"), "1|1\n");
}

TEST(EventStoreE2E, AStartWithoutTheStoresTablesNamesDbtool) {
  support::FreshDatabase db;
  support::TempDir dir;
  dir.Write("config.yml", Config(db.Name()));
  support::ProcessResult result =
      support::RunProcess(support::kCardbotBin, {}, {.workDir = dir.Path()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, HasSubstr("-dbtool"));
  EXPECT_THAT(result.err, testing::Not(HasSubstr(std::string(kListening))));
}

}  // namespace
