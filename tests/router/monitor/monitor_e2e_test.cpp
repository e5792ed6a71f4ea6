// The monitoring listener of the real executable: its answers beside the service port's, which
// do not change; its start-up failures; readiness that a real PostgreSQL server's outage does
// not move, and the gauge that follows it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "router/line/signature.hpp"
#include "router/monitor/monitor_client.hpp"
#include "support/own_cluster.hpp"

namespace {

using monitor_test::Ask;
using monitor_test::MonitorSection;
using monitor_test::Service;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;

class MonitorE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = support::CreateDatabase();
    monitor_port_ = support::ClosedPort();
    service_ = std::make_unique<Service>(support::PgConfigYaml(db_, 0, "monitor-secret") +
                                         MonitorSection(monitor_port_));
  }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override { ASSERT_NE(service_->port, 0) << service_->Err(); }

  static inline std::string db_;
  static inline int monitor_port_ = 0;
  static inline std::unique_ptr<Service> service_;
};

TEST_F(MonitorE2E, ProbesAnswerOnTheirPortAndTheServicePortIsUnchanged) {
  EXPECT_THAT(service_->Err(),
              HasSubstr("Monitoring on http://127.0.0.1:" + std::to_string(monitor_port_) + "\n"));
  struct Case {
    bool monitor;  // else the service port
    const char* method;
    const char* target;
    int status;
    const char* content_type;
    const char* body;  // nullptr: not compared
  };
  const Case cases[] = {
      {true, "GET", "/live?probe=m", 200, "text/plain; charset=utf-8", "live"},
      {true, "GET", "/ready?probe=m", 200, "text/plain; charset=utf-8", "ready"},
      {true, "GET", "/metrics?probe=m", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
      {true, "POST", "/metrics?probe=m", 404, "text/plain", "404 page not found"},
      {true, "GET", "/?probe=m", 404, "text/plain", "404 page not found"},
      {false, "GET", "/metrics", 404, "text/plain", "404 page not found"},
      {false, "GET", "/ready", 404, "text/plain", "404 page not found"},
      {false, "GET", "/live", 404, "text/plain", "404 page not found"},
      {false, "GET", "/", 200, "text/plain; charset=utf-8", "Hello"},
  };
  for (const Case& c : cases) {
    abuse::HttpAnswer answer = Ask(c.monitor ? monitor_port_ : service_->port, c.method, c.target);
    const std::string where = std::string(c.monitor ? "monitor " : "service ") + c.target;
    EXPECT_EQ(answer.status, c.status) << where;
    EXPECT_EQ(answer.Field("Content-Type"), c.content_type) << where;
    if (c.body != nullptr) {
      EXPECT_EQ(answer.body, c.body) << where;
    }
  }
  // The monitor's requests leave no access-log line; the service's do.
  ASSERT_TRUE(
      service_->process->WaitForLine(support::Stream::kStdout, "GET      /live", seconds(5)));
  EXPECT_THAT(service_->Out(), testing::Not(HasSubstr("probe=m")));
}

// The samples of a /metrics page: each series ("name{labels}") and its value.
std::map<std::string, double> Samples(const std::string& page) {
  std::map<std::string, double> samples;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

std::string Signed(const std::string& body) {
  return "X-Line-Signature: " + *line::LineSignature("monitor-secret", body) + "\r\n";
}

// A webhook body with one event of each of `types`.
std::string Body(std::initializer_list<const char*> types) {
  std::string events;
  for (const char* type : types) {
    if (!events.empty()) events += ",";
    events += std::string(R"({"type":")") + type + R"(","timestamp":1,"replyToken":"r"})";
  }
  return R"({"destination":"U1","events":[)" + events + "]}";
}

TEST_F(MonitorE2E, CountersMoveByExactlyWhatABurstDid) {
  const std::string message = Body({"message"});
  const std::string mixed = Body({"follow", "madeUp"});
  struct Request {
    const char* method;
    const char* target;
    std::string fields;
    std::string body;
    int times;
  };
  const Request burst[] = {
      {"GET", "/", "", "", 3},
      {"GET", "/nowhere", "", "", 2},
      {"GET", "//", "", "", 1},
      {"POST", "/line", Signed(message), message, 2},
      {"POST", "/line/", Signed(mixed), mixed, 1},
      {"POST", "/line", Signed(mixed), message, 1},  // the signature of another body
      {"POST", "/line", Signed("[1"), "[1", 1},      // signed, but no webhook body
      {"POST", "/line", std::string(70000, 'X') + ": y\r\n", "", 1},  // head too large
  };
  const std::pair<std::string, double> moved[] = {
      {R"(cardbot_http_requests_total{route="/",code="200"})", 3},
      {R"(cardbot_http_requests_total{route="not_found",code="404"})", 2},
      {R"(cardbot_http_requests_total{route="redirect",code="301"})", 1},
      {R"(cardbot_http_requests_total{route="/line",code="200"})", 2},
      {R"(cardbot_http_requests_total{route="/line/",code="200"})", 1},
      {R"(cardbot_http_requests_total{route="/line",code="403"})", 1},
      {R"(cardbot_http_requests_total{route="/line",code="500"})", 1},
      {R"(cardbot_http_request_duration_seconds_count{route="/"})", 3},
      {R"(cardbot_http_request_duration_seconds_count{route="/line"})", 4},
      {R"(cardbot_http_refused_total{code="431"})", 1},
      {R"(cardbot_http_refused_total{code="400"})", 0},
      {R"(cardbot_webhook_bodies_total{outcome="answered"})", 3},
      {R"(cardbot_webhook_bodies_total{outcome="signature_refused"})", 1},
      {R"(cardbot_webhook_bodies_total{outcome="body_refused"})", 1},
      {R"(cardbot_webhook_events_total{type="message"})", 2},
      {R"(cardbot_webhook_events_total{type="follow"})", 1},
      {R"(cardbot_webhook_events_total{type="other"})", 1},
      {R"(cardbot_event_task_pushbacks_total)", 0},
  };
  std::map<std::string, double> before = Samples(Ask(monitor_port_, "GET", "/metrics").body);
  for (const Request& r : burst) {
    for (int i = 0; i < r.times; ++i) Ask(service_->port, r.method, r.target, r.fields, r.body);
  }
  const std::string page = Ask(monitor_port_, "GET", "/metrics").body;
  std::map<std::string, double> after = Samples(page);
  for (const auto& [series, delta] : moved) {
    ASSERT_TRUE(after.count(series)) << series << "\n" << page;
    EXPECT_EQ(after[series] - before[series], delta) << series;
  }
  EXPECT_EQ(after["cardbot_event_tasks_queued"], 0);
  ASSERT_TRUE(after.count("cardbot_draining")) << page;
  EXPECT_EQ(after["cardbot_draining"], 0);  // serving, not draining
  auto build = after.lower_bound(R"(cardbot_build_info{version="0.1.0",commit=")");
  ASSERT_NE(build, after.end());
  EXPECT_THAT(build->first, StartsWith(R"(cardbot_build_info{version="0.1.0",commit=")"));
  EXPECT_EQ(build->second, 1);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_cpu_seconds_total", "process_start_time_seconds"}) {
    EXPECT_GT(after[name], 0) << name;
  }

  // Prometheus's own checker reads the page without a complaint.
  support::TempDir dir;
  const std::string file = dir.Write("metrics.txt", page);
  support::ProcessResult check =
      support::RunProcess("/bin/sh", {"-c", "promtool check metrics < " + file});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err
                                 << "(promtool is in Debian's prometheus: scripts/install-deps)";
}

TEST_F(MonitorE2E, ATakenMonitorPortEndsTheStartThroughTheFatalPath) {
  support::TempDir other;
  other.Write("config.yml",
              support::PgConfigYaml(db_, 0, "monitor-secret") + MonitorSection(monitor_port_));
  support::ProcessResult result =
      support::RunProcess(support::kCardbotBin, {}, {.workDir = other.Path()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "listen tcp 127.0.0.1:" + std::to_string(monitor_port_) +
                            ": bind: Address already in use\n");
}

TEST_F(MonitorE2E, AWrongKindInTheSectionIsATypeErrorAtStart) {
  support::TempDir other;
  other.Write("config.yml",
              support::PgConfigYaml(db_, 0, "monitor-secret") + "monitor:\n  port: \"9102\"\n");
  support::ProcessResult result =
      support::RunProcess(support::kCardbotBin, {}, {.workDir = other.Path()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, StartsWith("yaml: unmarshal errors:\n  line "));
  EXPECT_THAT(result.err, HasSubstr(": cannot unmarshal !!str `9102` into int64\n"));
}

// Scrapes until `series` has `value` or `within` passes; the last page's samples.
std::map<std::string, double> AwaitSample(int port, const std::string& series, double value,
                                          std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::map<std::string, double> samples;
  do {
    samples = Samples(Ask(port, "GET", "/metrics").body);
    if (samples.count(series) && samples[series] == value) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return samples;
}

// A service on a cluster of its own, whose /ready has said "ready" and whose database is up.
class MonitorReadiness : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.Started());
    service.emplace(cluster.ConfigYaml() + "line:\n  secret: monitor-secret\n" +
                    MonitorSection(monitor_port));
    ASSERT_NE(service->port, 0) << service->Err();
    EXPECT_EQ(Ask(monitor_port, "GET", "/ready").body, "ready");
    EXPECT_EQ(Samples(Ask(monitor_port, "GET", "/metrics").body)["cardbot_database_up"], 1);
  }

  // Expects this of the replica while its database is away: ready, webhooks answered 200, and
  // the gauge down with a fresh check's age; every probe answered promptly meanwhile.
  void ExpectServingWithTheDatabaseDown() {
    constexpr auto kPromptly = std::chrono::milliseconds(300);
    std::map<std::string, double> samples =
        AwaitSample(monitor_port, "cardbot_database_up", 0, seconds(3));
    EXPECT_EQ(samples["cardbot_database_up"], 0);
    EXPECT_LT(samples["cardbot_database_check_age_seconds"], 2.5);
    for (const char* path : {"/live", "/ready"}) {
      abuse::HttpAnswer answer = Ask(monitor_port, "GET", path, "", "", kPromptly);
      EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    }
    const std::string body = Body({"message"});
    EXPECT_EQ(Ask(service->port, "POST", "/line", Signed(body), body, kPromptly).status, 200);
  }

  support::OwnCluster cluster;
  const int monitor_port = support::ClosedPort();
  std::optional<Service> service;
};

TEST_F(MonitorReadiness, AHungDatabasePullsNoReplicaOutAndShowsOnItsGauge) {
  {
    support::Frozen frozen(cluster.ServerPids());
    ExpectServingWithTheDatabaseDown();
  }
  std::map<std::string, double> up =
      AwaitSample(monitor_port, "cardbot_database_up", 1, seconds(3));
  EXPECT_EQ(up["cardbot_database_up"], 1);
}

TEST_F(MonitorReadiness, AStoppedDatabasePullsNoReplicaOutAndShowsOnItsGauge) {
  ASSERT_TRUE(cluster.Run("stop"));
  ExpectServingWithTheDatabaseDown();
  // It comes back: the gauge follows, the same process.
  ASSERT_TRUE(cluster.Run("start"));
  std::map<std::string, double> up =
      AwaitSample(monitor_port, "cardbot_database_up", 1, seconds(3));
  EXPECT_EQ(up["cardbot_database_up"], 1);
  EXPECT_LT(up["cardbot_database_check_age_seconds"], 2.5);
}

TEST(MonitorLiveness, FailsOnceTheServiceThreadsStopMakingProgress) {
  const std::string db = support::CreateDatabase();
  const int monitor_port = support::ClosedPort();
  support::TempDir dir;
  dir.Write("config.yml",
            support::PgConfigYaml(db, 0, "monitor-secret") + MonitorSection(monitor_port));
  // Standard output into a pipe that nobody reads: once it is full, every write of the access
  // log and of the per-event lines blocks the I/O thread that makes it.
  support::ChildProcess child("/bin/sh", {"-c", "\"$0\" | sleep 60", support::kCardbotBin},
                              {.workDir = dir.Path(), .ownProcessGroup = true});
  std::optional<std::string> line =
      child.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
  ASSERT_TRUE(line) << child.Output(support::Stream::kStderr);
  const int port = std::stoi(line->substr(line->rfind(':') + 1));
  EXPECT_EQ(Ask(monitor_port, "GET", "/live").body, "live");

  // Webhooks on connections spread over the I/O threads until the pipe is full.
  constexpr int kEvents = 200;  // a line each
  std::string body = R"({"destination":"U1","events":[)";
  for (int i = 0; i < kEvents; ++i) {
    body += std::string(i == 0 ? "" : ",") + R"({"type":"follow","timestamp":1,"replyToken":"r"})";
  }
  body += "]}";
  const std::string request = "POST /line HTTP/1.1\r\nHost: a\r\n" + Signed(body) +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  std::vector<abuse::RawClient> clients;
  for (int i = 0; i < 64; ++i) clients.emplace_back(static_cast<unsigned short>(port));
  const auto sending_ends = std::chrono::steady_clock::now() + seconds(2);
  for (int round = 0; round < 4 && std::chrono::steady_clock::now() < sending_ends; ++round) {
    for (abuse::RawClient& client : clients) client.Send(request, std::chrono::milliseconds(20));
  }

  // The threads beat no more: /ready fails first, since webhooks go unanswered, then /live
  // once its deadline has passed, each saying why.
  const auto until = std::chrono::steady_clock::now() + seconds(16);
  abuse::HttpAnswer ready;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ready = Ask(monitor_port, "GET", "/ready", "", "", std::chrono::milliseconds(500));
  } while (ready.status == 200 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(ready.status, 503);
  EXPECT_THAT(ready.body, testing::MatchesRegex("stalled: an I/O thread made no progress for [3-5]s"));
  EXPECT_EQ(Ask(monitor_port, "GET", "/live", "", "", std::chrono::milliseconds(500)).status, 200);
  abuse::HttpAnswer live;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    live = Ask(monitor_port, "GET", "/live", "", "", std::chrono::milliseconds(500));
  } while (live.status == 200 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(live.status, 503);
  EXPECT_THAT(live.body, testing::MatchesRegex("stalled: an I/O thread made no progress for 1[0-9]s"));
}

// Opens `count` connections to 127.0.0.1:`port` at once, without waiting for each, and sends
// `request` on each as soon as it is connected, for `within` at most: a burst of impatient
// clients. The descriptors, for the caller to close.
std::vector<int> Burst(int port, int count, const std::string& request,
                       std::chrono::milliseconds within) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> waiting;
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    waiting.push_back({fd, POLLOUT, 0});
  }
  const auto until = std::chrono::steady_clock::now() + within;
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
    std::erase_if(waiting, [&](const pollfd& p) {
      if (p.revents == 0) return false;
      if (p.revents & POLLOUT) (void)!::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL);
      return true;
    });
    for (pollfd& p : waiting) p.revents = 0;
  }
  return fds;
}

TEST(MonitorBurst, ABurstOfConnectionsLeavesLiveUnansweredBrieflyAtMost) {
  // The burst's descriptors, and the service's (which inherits the limit), beside the rest.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 12000) GTEST_SKIP() << "the open-file limit is below 12000";
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const std::string db = support::CreateDatabase();
  const int monitor_port = support::ClosedPort();
  Service service(support::PgConfigYaml(db, 0, "monitor-secret") + MonitorSection(monitor_port));
  ASSERT_NE(service.port, 0) << service.Err();

  // A prober beside the burst, as a load balancer's: each probe answered, or refused at once
  // while the port is at its bound; none waits long.
  std::atomic<bool> bursting = true;
  std::chrono::steady_clock::duration longest{0};
  int answered = 0;
  std::thread prober([&] {
    while (bursting) {
      const auto start = std::chrono::steady_clock::now();
      abuse::HttpAnswer live = Ask(monitor_port, "GET", "/live", "", "", seconds(10));
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      if (live.status == 200) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Scrapes on 9,500 connections that give up after three seconds unanswered.
  std::vector<int> burst =
      Burst(monitor_port, 9500, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", seconds(3));
  EXPECT_EQ(burst.size(), 9500u);
  for (int fd : burst) ::close(fd);
  bursting = false;
  prober.join();
  // A probe's SYN that found the short listen queue full waits for its resend (1 s); before,
  // the listener answered every scrape of the burst first, for a minute.
  EXPECT_LT(longest, seconds(3));
  EXPECT_GT(answered, 0);
  EXPECT_EQ(Ask(monitor_port, "GET", "/live", "", "", seconds(1)).body, "live");
}

}  // namespace
