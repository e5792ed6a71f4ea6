// How the real executable stops: a stop signal drains it (every request read is answered, every
// queued per-event task runs, every gathered line is written) as its `shutdown` section says; a
// second signal ends it at once; as process 1 it ends by status 128 + N; a stop signal that was
// ignored when it started stays ignored.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_client.hpp"
#include "router/line/signature.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"
#include "utils/cores.hpp"

namespace {

using abuse::HttpAnswer;
using abuse::RawClient;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

const std::string kSecret = "drain-secret";
// What each event's task writes: the per-event diagnostic, without a line break.
const std::string kTaskLine = "line webhook type not match (follow)";
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// A webhook body with `events` events of type "follow".
std::string FollowBody(int events) {
  std::string list;
  for (int i = 0; i < events; ++i) {
    list += std::string(i == 0 ? "" : ",") + R"({"type":"follow","timestamp":1,"replyToken":"r"})";
  }
  return R"({"events":[)" + list + "]}";
}

// The head of a signed webhook request for `body`, on a connection kept alive.
std::string WebhookHead(const std::string& body) {
  return "POST /line HTTP/1.1\r\nHost: a\r\nX-Line-Signature: " +
         *line::LineSignature(kSecret, body) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// How to start the service: cardbot itself, or a command that runs it (`wrapper`, with the
// executable's path after it).
struct Launch {
  std::vector<std::string> wrapper{};
  int stdout_fd = -1;
};

// A running service in a folder of its own, and the port it serves on (0 when it did not start).
struct Service {
  Service(const std::string& config_yaml, const Launch& launch = {}) {
    dir.Write("config.yml", config_yaml);
    std::vector<std::string> command = launch.wrapper;
    command.push_back(support::kCardbotBin);
    process = std::make_unique<support::ChildProcess>(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
        support::ProcessOptions{.workDir = dir.Path(), .stdoutFd = launch.stdout_fd});
    std::optional<std::string> line = process->WaitForLine(
        support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
    if (line) port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
  }

  std::string Err() const { return process->Output(support::Stream::kStderr); }
  bool WaitForErr(const std::string& needle) {
    return process->WaitForLine(support::Stream::kStderr, needle, seconds(10)).has_value();
  }

  support::TempDir dir;
  std::unique_ptr<support::ChildProcess> process;
  unsigned short port = 0;
};

class DrainE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = support::CreateDatabase(); }

  static std::string Config(const std::string& extra = "") {
    return support::PgConfigYaml(db_, 0, kSecret) + extra;
  }

  // Long enough for the service to have read what a client sent.
  static void LetItRead() { std::this_thread::sleep_for(milliseconds(200)); }

  static inline std::string db_;
};

TEST_F(DrainE2E, ByDefaultOnlyTheRequestBeingReadIsCut) {
  Service service(Config());
  ASSERT_NE(service.port, 0) << service.Err();
  RawClient answered(service.port);
  const std::string body = FollowBody(3);
  answered.Send(WebhookHead(body) + body);
  std::optional<HttpAnswer> answer = answered.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  RawClient half(service.port);
  half.Send(WebhookHead(body) + body.substr(0, body.size() / 2));
  LetItRead();

  service.process->Signal(SIGTERM);
  support::ProcessResult ended = service.process->Wait(seconds(10));
  EXPECT_EQ(ended.termSignal, SIGTERM);
  EXPECT_TRUE(half.WaitForClose(seconds(5)));
  EXPECT_EQ(half.Pending(), "");
  // The answered body's tasks all ran; the half-sent one started none.
  EXPECT_EQ(Occurrences(ended.out, kTaskLine), 3u);
  EXPECT_THAT(ended.err, HasSubstr("SIGTERM: draining\n"
                                   "draining: no longer accepting; requests being read are cut\n"
                                   "drained in "));
  EXPECT_THAT(ended.err, HasSubstr(" ms; cut 1 request and 0 tasks\n"));
}

// With a grace, a connection that waits between requests is closed at once, while one whose
// next request has begun gets its answer, saying Connection: close, and its tasks run; so does
// the first request of a connection accepted before the signal.
TEST_F(DrainE2E, WithAGraceTheRestOfABodyIsAnsweredOnceMore) {
  Service service(Config("shutdown: {grace: 10}\n"));
  ASSERT_NE(service.port, 0) << service.Err();
  RawClient waiting(service.port);
  RawClient busy(service.port);
  RawClient fresh(service.port);
  for (RawClient* client : {&waiting, &busy}) {
    client->Send(kGet);
    std::optional<HttpAnswer> answer = client->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->SaysClose());
  }
  const std::string body = FollowBody(2);
  busy.Send(WebhookHead(body) + body.substr(0, 7));
  LetItRead();

  service.process->Signal(SIGTERM);
  EXPECT_TRUE(waiting.WaitForClose(seconds(5)));
  EXPECT_EQ(waiting.Pending(), "");
  ASSERT_TRUE(busy.Send(body.substr(7)));  // the service still drains
  ASSERT_TRUE(fresh.Send(kGet));
  for (RawClient* client : {&busy, &fresh}) {
    std::optional<HttpAnswer> answer = client->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->SaysClose());
  }
  support::ProcessResult ended = service.process->Wait(seconds(10));
  EXPECT_EQ(ended.termSignal, SIGTERM);
  EXPECT_EQ(Occurrences(ended.out, kTaskLine), 2u);
  EXPECT_THAT(ended.err,
              HasSubstr("draining: no longer accepting; waiting up to 10 s for requests being "
                        "read\ndrained in "));
  EXPECT_THAT(ended.err, Not(HasSubstr("; cut ")));
}

// A body that never comes whole: the grace ends the wait and counts it, or a second signal
// ends the process at once.
TEST_F(DrainE2E, ARequestThatNeverCompletesIsCutAtTheGraceOrByASecondSignal) {
  struct Case {
    bool second_signal;
    std::string ending;
    std::string absent;
  };
  const Case cases[] = {
      {false, "draining: grace over; requests still being read are cut\ndrained in ", "during"},
      {true, "SIGTERM during the stop: ending at once\n", "drained in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_signal ? "a second signal" : "the grace");
    Service service(
        Config(c.second_signal ? "shutdown: {grace: 600}\n" : "shutdown: {grace: 1}\n"));
    ASSERT_NE(service.port, 0) << service.Err();
    RawClient half(service.port);
    const std::string body = FollowBody(1);
    half.Send(WebhookHead(body) + body.substr(0, 7));
    LetItRead();

    service.process->Signal(SIGTERM);
    ASSERT_TRUE(service.WaitForErr("draining: no longer accepting"));
    if (c.second_signal) service.process->Signal(SIGTERM);
    support::ProcessResult ended = service.process->Wait(seconds(10));
    EXPECT_EQ(ended.termSignal, SIGTERM);
    EXPECT_TRUE(half.WaitForClose(seconds(5)));
    EXPECT_EQ(half.Pending(), "");
    EXPECT_THAT(ended.err, HasSubstr(c.ending));
    EXPECT_THAT(ended.err, Not(HasSubstr(c.absent)));
    if (!c.second_signal) {
      EXPECT_THAT(ended.err, HasSubstr(" ms; cut 1 request and 0 tasks\n"));
    }
  }
}

// Standard output read by nobody until the signal, then slowly: at the signal the threads that
// took the bodies are stuck writing, with their queues at the bound. Each acknowledged event
// still gets its line before the end. One body per I/O thread (the service runs one per core it
// may use, as this test may): a second body on a thread whose writes are stuck could not even be
// read.
TEST_F(DrainE2E, EveryTaskQueuedAtTheSignalWritesItsLine) {
  const int connections = static_cast<int>(std::min(4u, utils::UsableCores()));
  constexpr int kEvents = 1280;  // one thread's queue bound
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Service service(Config(), {.stdout_fd = out[1]});
  ::close(out[1]);
  std::promise<void> signalled;
  std::string written;
  std::thread reader([&written, go = signalled.get_future(), fd = out[0]] {
    go.wait();
    char chunk[8 * 1024];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      written.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(milliseconds(10));
    }
    ::close(fd);
  });
  ASSERT_NE(service.port, 0) << service.Err();

  // Each answer goes out before its body's tasks run.
  const std::string body = FollowBody(kEvents);
  std::vector<RawClient> clients;
  for (int i = 0; i < connections; ++i) clients.emplace_back(service.port);
  for (RawClient& client : clients) client.Send(WebhookHead(body) + body);
  std::size_t acknowledged = 0;
  for (RawClient& client : clients) {
    std::optional<HttpAnswer> answer = client.ReadAnswer();
    if (answer && answer->status == 200) acknowledged += kEvents;
  }
  service.process->Signal(SIGTERM);
  signalled.set_value();
  support::ProcessResult ended = service.process->Wait(seconds(20));
  reader.join();

  EXPECT_EQ(ended.termSignal, SIGTERM);
  EXPECT_EQ(acknowledged, static_cast<std::size_t>(connections * kEvents));
  EXPECT_EQ(Occurrences(written, kTaskLine), acknowledged);
  EXPECT_THAT(ended.err, HasSubstr("drained in "));
  EXPECT_THAT(ended.err, Not(HasSubstr("; cut ")));
}

// Standard output a pipe that nobody reads: the threads that write to it never finish their
// tasks, and the stop ends the process at its bound all the same, by the signal.
TEST_F(DrainE2E, WithStandardOutputStuckTheStopEndsAtItsBound) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Service service(Config(), {.stdout_fd = out[1]});
  ::close(out[1]);
  ASSERT_NE(service.port, 0) << service.Err();
  const std::string body = FollowBody(1280);  // two of them fill more than a pipe holds
  std::vector<RawClient> clients;
  for (int i = 0; i < 2; ++i) clients.emplace_back(service.port);
  for (RawClient& client : clients) {
    client.Send(WebhookHead(body) + body);
    ASSERT_TRUE(client.ReadAnswer());
  }
  service.process->Signal(SIGTERM);
  support::ProcessResult ended = service.process->Wait(seconds(10));
  ::close(out[0]);
  EXPECT_EQ(ended.termSignal, SIGTERM);
  EXPECT_THAT(ended.err, HasSubstr("stop not done within 1500 ms: ending at once\n"));
}

// During the delay the service accepts and serves, each answer closing its connection, and the
// monitoring listener answers, /ready with 503 "draining"; the delay without a monitor says at start that no probe sees it.
TEST_F(DrainE2E, DuringTheDelayEveryAnswerClosesItsConnection) {
  const int monitor_port = support::ClosedPort();
  Service service(
      Config("shutdown: {delay: 1}\nmonitor: {port: " + std::to_string(monitor_port) + "}\n"));
  ASSERT_NE(service.port, 0) << service.Err();
  EXPECT_THAT(service.Err(), Not(HasSubstr("warning")));
  service.process->Signal(SIGTERM);
  ASSERT_TRUE(
      service.WaitForErr("draining: serving 1 s more, every answer closing its connection"));
  for (int port : {static_cast<int>(service.port), monitor_port}) {
    RawClient client(static_cast<unsigned short>(port));
    client.Send(port == monitor_port ? "GET /live HTTP/1.1\r\nHost: a\r\n\r\n" : kGet);
    std::optional<HttpAnswer> answer = client.ReadAnswer();
    ASSERT_TRUE(answer) << port;
    EXPECT_EQ(answer->status, 200) << port;
    if (port == service.port) {
      EXPECT_TRUE(answer->SaysClose());
    }
  }
  // A load balancer that checks /ready sees the drain and moves its traffic away; so does a
  // scrape.
  const std::pair<const char*, const char*> probes[] = {{"/ready", "draining"},
                                                        {"/metrics", "\ncardbot_draining 1\n"}};
  for (const auto& [path, says] : probes) {
    RawClient probe(static_cast<unsigned short>(monitor_port));
    probe.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    std::optional<HttpAnswer> answer = probe.ReadAnswer();
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, std::string_view(path) == "/ready" ? 503 : 200) << path;
    EXPECT_THAT(answer->body, HasSubstr(says)) << path;
  }
  support::ProcessResult ended = service.process->Wait(seconds(10));
  EXPECT_EQ(ended.termSignal, SIGTERM);
  EXPECT_THAT(ended.err, HasSubstr("drained in "));

  Service alone(Config("shutdown: {delay: 1}\n"));
  ASSERT_NE(alone.port, 0) << alone.Err();
  EXPECT_THAT(alone.Err(), HasSubstr("warning: shutdown.delay is set but there is no monitor "
                                     "section: no probe will see the drain\n"));
}

// The pid of `parent`'s first child, once it has one.
std::optional<pid_t> FirstChild(pid_t parent) {
  const std::string path =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  for (int attempt = 0; attempt < 100; ++attempt) {
    pid_t child = 0;
    if (std::ifstream(path) >> child) return child;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::nullopt;
}

// The kernel ignores a signal that process 1 raises against itself: the drain ends by status
// 128 + N instead, so a container needs no init.
TEST_F(DrainE2E, AsProcessOneSigtermDrainsAndEndsWith143) {
  if (::geteuid() != 0) GTEST_SKIP() << "unshare --pid needs root";
  Service service(Config(), {.wrapper = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                         "--kill-child"}});
  if (service.port == 0 && service.Err().find("unshare:") != std::string::npos) {
    GTEST_SKIP() << "no PID namespace here: " << service.Err();
  }
  ASSERT_NE(service.port, 0) << service.Err();
  std::optional<pid_t> cardbot = FirstChild(service.process->Pid());
  ASSERT_TRUE(cardbot);
  // unshare ignores SIGTERM itself: the signal goes to cardbot, process 1 of its namespace.
  ASSERT_EQ(::kill(*cardbot, SIGTERM), 0);
  support::ProcessResult ended = service.process->Wait(seconds(10));
  EXPECT_EQ(ended.exitStatus, 128 + SIGTERM);
  EXPECT_THAT(ended.err, HasSubstr("drained in "));
}

// A background job of a script, or `trap '' INT`, ignores SIGINT: the service goes on.
TEST_F(DrainE2E, ASignalIgnoredAtStartStaysIgnored) {
  Service service(Config(), {.wrapper = {"/bin/sh", "-c", "trap '' INT; exec \"$0\""}});
  ASSERT_NE(service.port, 0) << service.Err();
  service.process->Signal(SIGINT);
  LetItRead();
  RawClient client(service.port);
  client.Send(kGet);
  std::optional<HttpAnswer> answer = client.ReadAnswer();
  ASSERT_TRUE(answer) << service.Err();
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(service.Err(), Not(HasSubstr("SIGINT")));
  service.process->Signal(SIGTERM);
  EXPECT_EQ(service.process->Wait(seconds(10)).termSignal, SIGTERM);
}

TEST_F(DrainE2E, ShutdownValuesOfTheWrongKindOrBeyondTheirBoundsStopTheStart) {
  struct Case {
    std::string shutdown;
    std::string err;
  };
  const Case cases[] = {
      {"shutdown: {grace: -1}\n", "shutdown.grace must be 0 to 3600 seconds, not -1\n"},
      {"shutdown: {delay: 3601}\n", "shutdown.delay must be 0 to 3600 seconds, not 3601\n"},
      {"shutdown:\n  delay: '5'\n", "yaml: unmarshal errors:\n  line "},
  };
  for (const Case& c : cases) {
    support::TempDir dir;
    const std::string config = Config(c.shutdown);
    dir.Write("config.yml", config);
    support::ProcessResult result =
        support::RunProcess(support::kCardbotBin, {}, {.workDir = dir.Path()});
    EXPECT_EQ(result.exitStatus, 1) << c.shutdown;
    EXPECT_THAT(result.err, testing::StartsWith(c.err)) << c.shutdown;
  }
}

}  // namespace
