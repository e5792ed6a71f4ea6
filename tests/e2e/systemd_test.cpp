// The package under a real systemd: a container of scripts/systemd-image (Debian 12, systemd as
// process 1, journald, PostgreSQL) on the host's network, the package installed in it by
// scripts/systemd-setup, its socket units on loopback ports of the test's. Each test boots a
// container of its own and removes it. Slow: scripts/package makes a release build, and the
// first run makes the root from Debian's packages (kept in /var/cache/cardbot-test). Needs root,
// podman and, the first time, a reachable package mirror; skipped with the reason otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/containers.hpp"
#include "e2e/raw_client.hpp"
#include "e2e/restart_load.hpp"
#include "router/line/signature.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;

const std::string kSecret = "systemd-e2e-secret";
const std::string kSockets = "cardbot.socket cardbot-monitor.socket";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string SignedWebhook() {
  const std::string body =
      R"({"destination":"U0","events":[{"type":"message","message":{"type":"text","id":"1",)"
      R"("text":"hi"},"webhookEventId":"01H810YECXQQZ37VAXPF6H9E6T","deliveryContext":)"
      R"({"isRedelivery":false},"timestamp":1692251666727,"source":{"type":"user",)"
      R"("userId":"U1"},"replyToken":"r","mode":"active"}]})";
  return restart::WebhookRequest(body, *line::LineSignature(kSecret, body));
}

// Polls `done` every 100 ms until it holds or `limit` has passed; whether it held.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    if (done()) return true;
  }
  return done();
}

// GET /live on `port` every 100 ms until destroyed; counts the answers and the 200s.
class LiveProbe {
 public:
  explicit LiveProbe(int port)
      : thread_([this, port] {
          while (!stop_) {
            abuse::RawClient client(static_cast<unsigned short>(port));
            const bool ok = client.Connected() &&
                            client.Send("GET /live HTTP/1.1\r\nHost: a\r\n\r\n", 1000ms) &&
                            client.ReadAnswer(1000ms).value_or(abuse::HttpAnswer{}).status == 200;
            ++probes_;
            if (ok) ++ok_;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~LiveProbe() {
    stop_ = true;
    thread_.join();
  }
  int Probes() const { return probes_; }
  int Ok() const { return ok_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<int> probes_ = 0;
  std::atomic<int> ok_ = 0;
  std::thread thread_;
};

class SystemdE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: podman runs systemd as process 1";
    const std::string scripts = std::string(support::kSourceDir) + "/scripts/";
    support::ProcessResult package =
        support::RunProcess(scripts + "package", {dir_.Path()}, {.timeout = 15min});
    ASSERT_EQ(package.exitStatus, 0) << package.err;
    const std::string deb = package.out.substr(0, package.out.find('\n'));
    support::ProcessResult image =
        support::RunProcess(scripts + "systemd-image", {deb}, {.timeout = 15min});
    if (image.exitStatus == 77) GTEST_SKIP() << Trimmed(image.err);
    ASSERT_EQ(image.exitStatus, 0) << image.err;

    ASSERT_EQ(Podman(e2e::PodmanRun({"-d", "--name", container_, "--systemd=always", "--network",
                                     "host", Trimmed(image.out), "/sbin/init"}))
                  .exitStatus,
              0);
    started_ = true;
    std::string state;
    ASSERT_TRUE(Eventually(
        [&] {
          state = Trimmed(Exec({"systemctl", "is-system-running"}).out);
          return state == "running" || state == "degraded";
        },
        60s))
        << "systemd in the container: " << state;
    ASSERT_EQ(Podman({"cp", deb, container_ + ":/tmp/cardbot.deb"}).exitStatus, 0);
    ASSERT_EQ(
        Podman({"cp", scripts + "systemd-setup", container_ + ":/usr/local/sbin/"}).exitStatus, 0);
    support::ProcessResult setup =
        Exec({"systemd-setup", std::to_string(port_), std::to_string(monitor_), kSecret}, 2min);
    ASSERT_EQ(setup.exitStatus, 0) << setup.err << setup.out;
  }
  void TearDown() override {
    if (started_) Podman({"rm", "-f", "-t", "0", container_});
  }

  support::ProcessResult Podman(const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = 2min) {
    return support::RunProcess("/usr/bin/podman", e2e::Podman(args), {.timeout = timeout});
  }
  // Runs `command` in the container.
  support::ProcessResult Exec(std::vector<std::string> command,
                              std::chrono::milliseconds timeout = 1min) {
    command.insert(command.begin(), {"exec", container_});
    return Podman(command, timeout);
  }
  // Runs a shell command line in the container; the test fails on a status other than 0.
  std::string Shell(const std::string& line, std::chrono::milliseconds timeout = 1min) {
    support::ProcessResult result = Exec({"sh", "-c", line}, timeout);
    EXPECT_EQ(result.exitStatus, 0) << line << ":\n" << result.err << result.out;
    return result.out;
  }
  std::string Show(const std::string& unit, const std::string& property) {
    return Trimmed(Exec({"systemctl", "show", "-p", property, "--value", unit}).out);
  }
  // What the journal holds of cardbot.service, its own lines and systemd's about it.
  std::string ServiceJournal() {
    return Exec({"journalctl", "-q", "-o", "cat", "-u", "cardbot.service"}).out;
  }
  bool JournalGets(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return ServiceJournal().find(text) != std::string::npos; }, limit);
  }
  std::string Listening() const {
    return "Listening and serving HTTP on :" + std::to_string(port_);
  }

  // The sockets listening and the service started by a first request.
  void StartByARequest() {
    Shell("systemctl start " + kSockets);
    ASSERT_EQ(e2e::GetUntilAnswered(port_, "/"), "200 Hello");
  }

  support::TempDir dir_;
  const int port_ = support::ClosedPort();
  const int monitor_ = support::ClosedPort();
  const std::string container_ = "cardbot-systemd-test-" + std::to_string(::getpid());
  bool started_ = false;
};

TEST_F(SystemdE2E, TheSocketHoldsThePortAndAConnectionStartsTheService) {
  Shell("systemctl start " + kSockets);
  EXPECT_EQ(Show("cardbot.socket", "ActiveState"), "active");
  EXPECT_EQ(Show("cardbot.service", "ActiveState"), "inactive");

  EXPECT_EQ(e2e::GetUntilAnswered(port_, "/"), "200 Hello");
  EXPECT_EQ(Show("cardbot.service", "ActiveState"), "active");
  EXPECT_EQ(e2e::GetUntilAnswered(monitor_, "/live"), "200 live");
  EXPECT_TRUE(JournalGets(Listening() + "\n")) << ServiceJournal();
  EXPECT_THAT(ServiceJournal(),
              HasSubstr("Monitoring on http://127.0.0.1:" + std::to_string(monitor_)));
}

// The socket's queue holds the connections made while one process ends and the next starts.
TEST_F(SystemdE2E, ARestartUnderLoadRefusesNoConnection) {
  StartByARequest();
  const std::string first = Show("cardbot.service", "InvocationID");
  restart::WebhookLoad load(
      {.port = static_cast<unsigned short>(port_), .request = SignedWebhook(), .connections = 4});
  for (int restarts = 0; restarts < 2; ++restarts) {
    std::this_thread::sleep_for(1s);
    Shell("systemctl restart cardbot");
  }
  std::this_thread::sleep_for(1s);
  const restart::LoadCounts counts = load.Stop();

  EXPECT_NE(Show("cardbot.service", "InvocationID"), first);
  EXPECT_EQ(counts.refused, 0u) << counts.Line();
  EXPECT_EQ(counts.timedOut, 0u) << counts.Line();
  EXPECT_EQ(counts.otherStatus, 0u) << counts.Line();
  EXPECT_GT(counts.answered200, 1000u) << counts.Line();
  // Without a shutdown section a restart may cut a request in flight: said, not refused.
  std::cout << "restarts under load: " << counts.Line() << "\n";
}

TEST_F(SystemdE2E, StoppingTheSocketsAndTheServiceDrainsWithinTheStopTimeout) {
  StartByARequest();
  const std::string timeout = Show("cardbot.service", "TimeoutStopUSec");
  ASSERT_EQ(timeout, "30s");
  restart::WebhookLoad load(
      {.port = static_cast<unsigned short>(port_), .request = SignedWebhook(), .connections = 4});
  std::this_thread::sleep_for(1s);
  Shell("systemctl stop " + kSockets + " cardbot", 1min);
  load.Stop();

  // "success", not "timeout": the drain ended before systemd's SIGKILL at TimeoutStopSec.
  EXPECT_EQ(Show("cardbot.service", "ActiveState"), "inactive");
  EXPECT_EQ(Show("cardbot.service", "Result"), "success");
  EXPECT_TRUE(JournalGets("drained in")) << ServiceJournal();
  EXPECT_THAT(ServiceJournal(), HasSubstr("SIGTERM: draining\n"));
  // Stopped for good: nothing holds the port, so no connection starts the service again.
  EXPECT_FALSE(abuse::RawClient(static_cast<unsigned short>(port_)).Connected());
  EXPECT_EQ(Show("cardbot.service", "ActiveState"), "inactive");
}

// With no database the start fails; Restart=on-failure starts it again every RestartSec (2 s),
// which stays under systemd's start limit (5 starts within 10 s), so it never gives up. Once the
// database is back, the next start serves.
TEST_F(SystemdE2E, WithTheDatabaseDownTheServiceIsRestartedEveryTwoSecondsWithoutEnd) {
  Shell("systemctl stop postgresql");
  Shell("systemctl start " + kSockets + " cardbot");
  const auto restarts = [&] {
    const std::string n = Show("cardbot.service", "NRestarts");
    return n.empty() ? 0 : std::stoi(n);
  };
  ASSERT_TRUE(Eventually([&] { return restarts() >= 1; }, 10s)) << ServiceJournal();
  const auto first = Clock::now();
  ASSERT_TRUE(Eventually([&] { return restarts() >= 9; }, 40s)) << restarts();
  // Eight intervals of RestartSec at least: no faster than every 2 s.
  EXPECT_GE(Clock::now() - first, 8 * 2s);
  EXPECT_NE(Show("cardbot.service", "ActiveState"), "failed");
  EXPECT_THAT(ServiceJournal(), Not(HasSubstr("Start request repeated too quickly")));
  EXPECT_THAT(ServiceJournal(), HasSubstr("failed: No such file or directory"));

  Shell("systemctl start postgresql");
  EXPECT_TRUE(Eventually(
      [&] {
        return Show("cardbot.service", "ActiveState") == "active" &&
               e2e::GetUntilAnswered(port_, "/") == "200 Hello";
      },
      20s))
      << ServiceJournal();
}

// Under a load of far more access-log lines than journald's default rate limit lets through
// (10,000 in 30 s), the unit as shipped keeps every line: standard error in the journal, the
// access log in its file, with /live answering all along.
TEST_F(SystemdE2E, UnderLoadNoLineIsLostAndLiveAnswers) {
  StartByARequest();
  restart::LoadCounts counts;
  int probes = 0, live = 0;
  {
    LiveProbe probe(monitor_);
    restart::WebhookLoad load({.port = static_cast<unsigned short>(port_),
                               .request = SignedWebhook(),
                               .connections = 16});
    std::this_thread::sleep_for(5s);
    counts = load.Stop();
    probes = probe.Probes();
    live = probe.Ok();
  }
  Shell("systemctl stop " + kSockets + " cardbot");
  ASSERT_GT(counts.answered200, 30'000u) << counts.Line();
  EXPECT_EQ(counts.Failed(), 0u) << counts.Line();
  EXPECT_GT(probes, 20);
  EXPECT_EQ(live, probes);

  EXPECT_TRUE(JournalGets("drained in")) << ServiceJournal();
  const std::string journal = ServiceJournal();
  for (const std::string& line :
       {Listening(), std::string("Monitoring on http://"), std::string("SIGTERM: draining")}) {
    EXPECT_THAT(journal, HasSubstr(line));
  }
  EXPECT_THAT(journal, Not(HasSubstr("[CARDBOT]")));  // the access log is not in the journal
  EXPECT_THAT(Shell("journalctl -q -o cat -u systemd-journald"), Not(HasSubstr("Suppressed")));
  // One line a request answered, the first GET's included.
  EXPECT_EQ(Trimmed(Shell("grep -c '| POST' /var/log/cardbot/access.log")),
            std::to_string(counts.answered200));
  EXPECT_EQ(Trimmed(Shell("stat -c '%U %a' /var/log/cardbot/access.log")), "root 600");
}

// What `systemctl enable` and the README's drop-ins made goes with the package.
TEST_F(SystemdE2E, PurgingLeavesNoLinkDropInOrLogOfThePackage) {
  Shell("systemctl enable " + kSockets + " cardbot.service");
  StartByARequest();
  ASSERT_THAT(Shell("find /etc/systemd/system -name 'cardbot*' | sort"),
              HasSubstr("sockets.target.wants/cardbot.socket"));
  Shell("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q cardbot", 2min);

  EXPECT_EQ(Shell("find /etc/systemd/system -name 'cardbot*'; find /etc/systemd/system -xtype l"),
            "");
  EXPECT_EQ(Shell("ls -d /var/log/cardbot /etc/cardbot /etc/logrotate.d/cardbot 2>&1 || true"),
            "ls: cannot access '/var/log/cardbot': No such file or directory\n"
            "ls: cannot access '/etc/cardbot': No such file or directory\n"
            "ls: cannot access '/etc/logrotate.d/cardbot': No such file or directory\n");
  EXPECT_EQ(Show("cardbot.service", "LoadState"), "not-found");
}

}  // namespace
