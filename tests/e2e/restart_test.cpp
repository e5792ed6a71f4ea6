// Restarts under load lose nothing: a rolling update of three replicas behind a real HAProxy
// (the README's recipe: checks on /ready through `check port`, redispatch, the replicas'
// shutdown delay longer than the checks take to notice), and one process restarted on a socket
// that its parent keeps, as a service manager does. Nor does a database outage behind the same
// HAProxy: the webhook path does not use the database, so /ready does not follow it. Every body's
// events each write a task line, so the replicas' standard output counts the events that were
// handled against those that were acknowledged. bench/run's restart scenario measures the same at
// full scale.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_client.hpp"
#include "e2e/restart_load.hpp"
#include "router/line/signature.hpp"
#include "support/own_cluster.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "restart-test-secret";
constexpr const char* kTaskLine = "line webhook type not match (follow)";
constexpr int kEventsPerBody = 2;
constexpr const char* kHaproxy = "/usr/sbin/haproxy";
// HAProxy's check interval in the recipe.
constexpr auto kCheckInterval = 500ms;

std::string FollowBody() {
  std::string events;
  for (int n = 0; n < kEventsPerBody; ++n) {
    if (n > 0) events += ",";
    events += R"({"type":"follow","timestamp":1692251666727,"source":{"type":"user","userId":"U)" +
              std::to_string(n) + R"("},"replyToken":"r)" + std::to_string(n) +
              R"(","mode":"active","webhookEventId":"01H810YECXQQZ37VAXPF6H9E)" +
              std::to_string(n) + R"(","deliveryContext":{"isRedelivery":false}})";
  }
  return R"({"destination":"U4af4980629e1c4fa25c7fef2b8d3a6e1","events":[)" + events + "]}";
}

std::string SignedFollowRequest() {
  std::string body = FollowBody();
  return restart::WebhookRequest(body, *line::LineSignature(kSecret, body));
}

// One replica slot: its configuration and the files that every process started on it appends
// to; Start() runs a plain process on it, a SocketKeeper one on a kept socket.
struct Slot {
  Slot(const support::TempDir& dir, const std::string& name, const std::string& config_yaml)
      : config(dir.Write(name + ".yml", config_yaml)),
        out(dir.Path() + "/" + name + ".out"),
        err(dir.Path() + "/" + name + ".err"),
        outFd(restart::OpenForAppend(out)),
        errFd(restart::OpenForAppend(err)) {}
  ~Slot() {
    if (pid > 0) restart::WaitChild(pid, 0ms);
    ::close(outFd);
    ::close(errFd);
  }

  std::vector<std::string> Args() const { return {"-config", config}; }
  void Start() { pid = restart::StartPlainChild(support::kCardbotBin, Args(), outFd, errFd); }
  // SIGTERM and the process's end.
  std::string Stop() {
    ::kill(pid, SIGTERM);
    std::optional<int> status = restart::WaitChild(pid, 30s);
    pid = -1;
    return restart::EndText(status);
  }
  // Bodies the service answered, from its access log (every signed body is answered 200 or not
  // at all), and the task lines of their events.
  std::uint64_t BodiesAnswered() const { return restart::CountInFile(out, "| POST     /line\n"); }
  std::uint64_t TaskLines() const { return restart::CountInFile(out, kTaskLine); }

  std::string config, out, err;
  int outFd, errFd;
  pid_t pid = -1;
};

// What a replica's configuration begins with, given its service port: `port`, `database`, `line`.
using ConfigHead = std::function<std::string(int service_port)>;

// A replica's slot: its service and monitoring ports and the shutdown settings of the recipe.
struct Replica : Slot {
  Replica(const support::TempDir& dir, const ConfigHead& head, int index, int service_port,
          int monitor_port)
      : Slot(dir, "replica" + std::to_string(index),
             head(service_port) + "monitor:\n  port: " + std::to_string(monitor_port) +
                 "\nshutdown: {delay: 2, grace: 5}\n"),
        port(service_port),
        monitor(monitor_port) {}
  int port, monitor;
};

// The recipe of the README, with the test's ports.
std::string HaproxyConfig(int front, int stats,
                          const std::vector<std::unique_ptr<Replica>>& replicas) {
  std::string config =
      "global\n    maxconn 1024\n"
      "defaults\n    mode http\n    timeout connect 1s\n    timeout client 30s\n"
      "    timeout server 10s\n    retries 3\n    option redispatch 1\n"
      "    retry-on conn-failure empty-response\n"
      "frontend webhooks\n    bind 127.0.0.1:" +
      std::to_string(front) +
      "\n"
      "    default_backend cardbot\n"
      "frontend stats\n    bind 127.0.0.1:" +
      std::to_string(stats) +
      "\n"
      "    stats enable\n    stats uri /stats\n"
      "backend cardbot\n    option httpchk GET /ready\n    http-check expect status 200\n"
      "    default-server check inter 500ms fall 2 rise 2\n";
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    config += "    server r" + std::to_string(i + 1) +
              " 127.0.0.1:" + std::to_string(replicas[i]->port) + " check port " +
              std::to_string(replicas[i]->monitor) + "\n";
  }
  return config;
}

// The status HAProxy's statistics on port `stats` give server `name` of the backend ("UP",
// "DOWN", ...): the 18th field of its CSV row.
std::string BackendStatus(int stats, const std::string& name) {
  abuse::RawClient client(static_cast<unsigned short>(stats));
  client.Send("GET /stats;csv HTTP/1.1\r\nHost: haproxy\r\nConnection: close\r\n\r\n");
  client.WaitForClose(2000ms);
  const std::string& csv = client.Pending();
  std::size_t row = csv.find("\ncardbot," + name + ",");
  if (row == std::string::npos) return "";
  std::size_t at = row + 1;
  for (int field = 1; field < 18 && at != std::string::npos; ++field) at = csv.find(',', at) + 1;
  return csv.substr(at, csv.find(',', at) - at);
}

bool WaitBackendUp(int stats, int index) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (BackendStatus(stats, "r" + std::to_string(index)) == "UP") return true;
  }
  return false;
}

// What a run lost, from the client's counts and the service's output.
// `cut_unread` bounds the requests that may be cut without the service having read them (see
// the kept-socket test); every other failure fails the test.
void ExpectNothingLost(const restart::LoadCounts& counts, std::uint64_t answered,
                       std::uint64_t task_lines, std::uint64_t cut_unread = 0) {
  std::printf("[figures] %s, bodies answered by the service %llu, task lines %llu\n",
              counts.Line().c_str(), static_cast<unsigned long long>(answered),
              static_cast<unsigned long long>(task_lines));
  EXPECT_GT(counts.answered200, 1000u);
  EXPECT_EQ(counts.Failed() - counts.cut, 0u) << counts.Line();
  EXPECT_LE(counts.cut, cut_unread) << counts.Line();
  // Every body the service answered reached the client, and every event acknowledged ran.
  EXPECT_EQ(answered, counts.answered200);
  EXPECT_EQ(task_lines, counts.answered200 * kEventsPerBody);
}

class RestartE2E : public testing::Test {
 protected:
  // Three replicas of `head` behind HAProxy, each found up by its checks; HAProxy's front port.
  void StartBehindHaproxy(const ConfigHead& head) {
    for (int i = 1; i <= 3; ++i) {
      replicas_.push_back(
          std::make_unique<Replica>(dir_, head, i, support::ClosedPort(), support::ClosedPort()));
      replicas_.back()->Start();
    }
    for (auto& replica : replicas_) {
      ASSERT_TRUE(restart::AnswersRoot(static_cast<unsigned short>(replica->port), 20s));
    }
    front_ = support::ClosedPort();
    stats_ = support::ClosedPort();
    haproxy_ = std::make_unique<support::ChildProcess>(
        kHaproxy,
        std::vector<std::string>{
            "-db", "-f", dir_.Write("haproxy.cfg", HaproxyConfig(front_, stats_, replicas_))});
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(WaitBackendUp(stats_, i)) << haproxy_->Output(support::Stream::kStderr);
    }
  }

  // Stops the replicas; what they lost, against the load's `counts`.
  void ExpectReplicasLostNothing(const restart::LoadCounts& counts) {
    std::uint64_t answered = 0, task_lines = 0;
    for (auto& replica : replicas_) {
      replica->Stop();
      answered += replica->BodiesAnswered();
      task_lines += replica->TaskLines();
    }
    ExpectNothingLost(counts, answered, task_lines);
  }

  support::TempDir dir_;
  const std::string db_ = support::CreateDatabase();
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::unique_ptr<support::ChildProcess> haproxy_;
  int front_ = 0;
  int stats_ = 0;
};

TEST_F(RestartE2E, ARollingUpdateBehindHaproxyLosesNothing) {
  if (::access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "no " << kHaproxy << " (scripts/install-deps)";
  ASSERT_NO_FATAL_FAILURE(
      StartBehindHaproxy([this](int port) { return support::PgConfigYaml(db_, port, kSecret); }));
  std::vector<std::unique_ptr<Replica>>& replicas = replicas_;

  // Each replica in turn: SIGTERM, its end, a new process, and HAProxy's check finds it up.
  restart::WebhookLoad load({.port = static_cast<unsigned short>(front_),
                             .request = SignedFollowRequest(),
                             .connections = 4});
  std::this_thread::sleep_for(1s);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(replicas[i - 1]->Stop(), "143") << "replica " << i;
    replicas[i - 1]->Start();
    // Up again once HAProxy has checked the new process, not only listed the old one so.
    ASSERT_TRUE(restart::Serves(replicas[i - 1]->pid,
                                static_cast<unsigned short>(replicas[i - 1]->port), 20s));
    std::this_thread::sleep_for(kCheckInterval * 2);
    ASSERT_TRUE(WaitBackendUp(stats_, i)) << "replica " << i;
  }
  std::this_thread::sleep_for(1s);
  ExpectReplicasLostNothing(load.Stop());
}

// PostgreSQL stopped for 10 s under load: HAProxy keeps every replica (their /ready does not ask
// the database), and no webhook fails.
TEST_F(RestartE2E, ADatabaseOutageBehindHaproxyFailsNoWebhook) {
  if (::access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "no " << kHaproxy << " (scripts/install-deps)";
  support::OwnCluster cluster;
  ASSERT_TRUE(cluster.Started());
  ASSERT_NO_FATAL_FAILURE(StartBehindHaproxy([&cluster](int port) {
    return cluster.ConfigYaml(port) + "line:\n  secret: " + kSecret + "\n";
  }));
  restart::WebhookLoad load({.port = static_cast<unsigned short>(front_),
                             .request = SignedFollowRequest(),
                             .connections = 4});
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(cluster.Run("stop"));
  // Every replica stays up in HAProxy's eyes throughout, as its checks come every 500 ms.
  int down_seen = 0;
  for (const auto back = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < back; std::this_thread::sleep_for(200ms)) {
    for (int i = 1; i <= 3; ++i) {
      if (BackendStatus(stats_, "r" + std::to_string(i)) != "UP") ++down_seen;
    }
  }
  ASSERT_TRUE(cluster.Run("start"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(down_seen, 0) << "a replica left HAProxy's rotation during the outage";
  ExpectReplicasLostNothing(load.Stop());
}

// Three restarts as `systemctl restart` makes them with a socket unit: SIGTERM, the end, the
// next process at once on the socket the parent kept, under a closed and an open loop.
TEST_F(RestartE2E, RestartsOnAKeptSocketRefuseNothing) {
  constexpr int kRestarts = 3;
  constexpr int kClosedConnections = 4;
  constexpr int kOpenConnections = 8;
  restart::SocketKeeper keeper;
  ASSERT_NE(keeper.Port(), 0);
  Slot slot(dir_, "kept",
            support::PgConfigYaml(db_, keeper.Port(), kSecret) + "shutdown: {grace: 2}\n");
  auto start = [&] {
    slot.pid = keeper.StartChild(support::kCardbotBin, slot.Args(), slot.outFd, slot.errFd);
  };
  start();
  ASSERT_TRUE(restart::Serves(slot.pid, keeper.Port(), 20s))
      << "the executable took no socket from its parent";

  restart::WebhookLoad closed(
      {.port = keeper.Port(), .request = SignedFollowRequest(), .connections = kClosedConnections});
  restart::WebhookLoad open({.port = keeper.Port(),
                             .request = SignedFollowRequest(),
                             .connections = kOpenConnections,
                             .requestsPerSecond = 2000});
  for (int restart = 1; restart <= kRestarts; ++restart) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(slot.Stop(), "143") << "restart " << restart;
    start();
  }
  std::this_thread::sleep_for(1s);
  restart::LoadCounts counts = closed.Stop();
  counts += open.Stop();
  slot.Stop();

  // At each stop the process closes the connections that wait between requests, but within
  // its grace not one answered moments before, whose client is likely sending its next body.
  // A client slower than that (a loaded machine) that sends into a connection as it closes has
  // its body cut, unread (so its count of 200s still equals the access log's): at most one body
  // per connection and restart, and no connection is ever refused.
  ExpectNothingLost(counts, slot.BodiesAnswered(), slot.TaskLines(),
                    kRestarts * (kClosedConnections + kOpenConnections));
  EXPECT_EQ(restart::CountInFile(
                slot.err, "Listening and serving HTTP on :" + std::to_string(keeper.Port()) + "\n"),
            4u)
      << "every process serves the kept socket";
}

}  // namespace
