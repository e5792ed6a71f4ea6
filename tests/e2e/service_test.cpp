// The service as its clients and its operator see it: the real executable on loopback, its
// exact answers, its access log, and how it ends when its port is taken.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using abuse::HttpAnswer;
using abuse::RawClient;
using std::chrono::seconds;

// The answer's head with the Date value masked, which changes every second.
std::string MaskDate(std::string head) {
  // The search takes in the line break before the name, so a body or value holding "Date: " alone
  // does not match. A head without the header comes back unchanged.
  std::size_t at = head.find("\r\nDate: ");
  // The 8 is the length of "\r\nDate: ", so the replacement starts at the value. The second search
  // starts at `at + 2` to pass the line break just matched and find the one that ends the value.
  if (at != std::string::npos) head.replace(at + 8, head.find("\r\n", at + 2) - at - 8, "DATE");
  return head;
}

// One process and one database serve the whole suite, as starting them is the slow part. The tests
// therefore share one access log and must look for text that their own request put there.
class ServiceE2E : public testing::Test {
 protected:
  // The configuration must be in the directory before the process starts there. It gives service
  // port 0, so the system picks one, and the port is read back from the line on standard error.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<support::TempDir>();
    db_ = support::CreateDatabase();
    // With the monitoring listener on, which changes no answer of the service port.
    dir_->Write("config.yml", support::PgConfigYaml(db_, 0, "service-secret") +
                                  "monitor: {port: " + std::to_string(support::ClosedPort()) +
                                  "}\n");
    server_ =
        std::make_unique<support::ChildProcess>(support::kCardbotBin, std::vector<std::string>{},
                                                support::ProcessOptions{.workDir = dir_->Path()});
    std::optional<std::string> line = server_->WaitForLine(
        support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
    // The port follows the last colon: "... HTTP on :43127" gives 43127. Without the line `port_`
    // stays 0, which SetUp() turns into a failure.
    if (line) port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }
  static void TearDownTestSuite() {
    // The process goes first, since the directory is the one it works in.
    server_.reset();
    dir_.reset();
  }
  // A fatal failure here keeps GoogleTest from running the test's body, so no test connects to
  // port 0.
  void SetUp() override { ASSERT_NE(port_, 0) << "cardbot did not start serving"; }

  // Opens a new connection for the request. When no answer comes, the result is an empty
  // HttpAnswer, so the caller's comparison fails and nothing dereferences an empty optional.
  static HttpAnswer Ask(const std::string& request) {
    RawClient client(static_cast<unsigned short>(port_));
    client.Send(request);
    return client.ReadAnswer().value_or(HttpAnswer{});
  }

  // Static because GoogleTest makes a new fixture object for each test, while these must outlive
  // them.
  static inline std::unique_ptr<support::TempDir> dir_;
  static inline std::string db_;
  static inline std::unique_ptr<support::ChildProcess> server_;
  static inline int port_ = 0;
};

// Heads are compared whole, so the order of the headers and the absence of further ones count too.
// The "//" case also shows that the Host a client sends does not get into Location.
TEST_F(ServiceE2E, AnswersToTheLetter) {
  struct Case {
    const char* request;
    std::string head;
    std::string body;
  };
  // Shared by the POST case and the HEAD check below; 18 is the length of "404 page not found".
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 18";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: DATE\r\n"
       "Content-Length: 5",
       "Hello"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", not_found, "404 page not found"},
      {"GET // HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nDate: DATE\r\nContent-Length: 0", ""},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = Ask(c.request);
    EXPECT_EQ(MaskDate(answer.head), c.head) << c.request;
    EXPECT_EQ(answer.body, c.body) << c.request;
  }
  // HEAD "/" has no route: 404 with the length of the body it does not carry.
  RawClient client(static_cast<unsigned short>(port_));
  // The raw bytes up to the close are compared here, not a parsed answer: the head announces 18
  // bytes that do not follow, and a body sent by mistake would show after the blank line.
  client.Send("HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.WaitForClose(seconds(5)));
  EXPECT_EQ(MaskDate(client.Pending()), MaskDate(not_found + "\r\nConnection: close\r\n\r\n"));
}

// The first address of X-Forwarded-For is the one logged, and the query stays as it was sent, with
// %20 not decoded.
TEST_F(ServiceE2E, TheAccessLogNamesTheForwardedClientAndTheQuery) {
  Ask("GET /?card=42&set=a%20b HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n\r\n");
  std::optional<std::string> line =
      server_->WaitForLine(support::Stream::kStdout, "203.0.113.9", seconds(5));
  ASSERT_TRUE(line) << server_->Output(support::Stream::kStdout);
  // [CARDBOT] 2026/12/31 - 05:44:54 | 200 |      14.282µs |     203.0.113.9 | GET      /?...
  EXPECT_EQ(line->substr(0, 10), "[CARDBOT] ");
  // The prefix takes 10 characters and the time 21 ("2026/12/31 - 05:44:54"), so the status column
  // starts at 31. The time and the duration vary and are not compared.
  EXPECT_EQ(line->substr(31, 9), " | 200 | ");
  EXPECT_EQ(line->substr(line->find(" |     203")),
            " |     203.0.113.9 | GET      /?card=42&set=a%20b");
}

// The suite's server holds `port_` while a second process is configured for it. Standard error is
// compared whole, so the second process must not claim to be listening before it fails.
TEST_F(ServiceE2E, APortAlreadyTakenEndsTheStartWithStatus1) {
  support::TempDir other;
  other.Write("config.yml", support::PgConfigYaml(db_, port_, "service-secret"));
  support::ProcessResult result =
      support::RunProcess(support::kCardbotBin, {}, {.workDir = other.Path()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "listen tcp :" + std::to_string(port_) + ": bind: Address already in use\n");
}

// -dbtool deploys the schema into a fresh database, then the service serves as usual.
// Under keep-alive load from pipelining clients, SIGTERM: the process still ends by that signal,
// and every answer that a client received has its access-log line.
TEST(TerminationE2E, EveryAnswerReceivedBeforeSigtermHasItsLine) {
  constexpr int kClients = 8;
  constexpr int kPipelined = 16;
  support::TempDir dir;
  dir.Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, "term-secret"));
  support::ChildProcess server(support::kCardbotBin, {}, {.workDir = dir.Path()});
  std::optional<std::string> listening = server.WaitForLine(
      support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
  ASSERT_TRUE(listening) << server.Output(support::Stream::kStderr);
  const auto port =
      static_cast<unsigned short>(std::stoi(listening->substr(listening->rfind(':') + 1)));

  // A client sends 16 requests in one write and then reads 16 answers, so with 8 clients up to 128
  // requests are under way when the signal arrives.
  std::string burst;
  for (int i = 0; i < kPipelined; ++i) burst += "GET / HTTP/1.1\r\nHost: term\r\n\r\n";
  std::atomic<int> received = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      RawClient client(port);
      while (client.Send(burst, seconds(2))) {
        for (int i = 0; i < kPipelined; ++i) {
          // An answer counts once it was read completely. The first one that does not come ends
          // the client, which is how the threads finish after the server is gone.
          if (!client.ReadAnswer(seconds(2))) return;
          ++received;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.Signal(SIGTERM);
  support::ProcessResult ended = server.Wait(seconds(10));
  // The threads use `received` and `burst` by reference, so they must end before the counts are
  // compared and the locals go.
  for (std::thread& client : clients) client.join();

  EXPECT_EQ(ended.termSignal, SIGTERM);
  std::istringstream lines(ended.out);
  int logged = 0;
  for (std::string line; std::getline(lines, line);) {
    // Adds 1 for a line with status 200 and 0 for another.
    logged += line.find(" | 200 | ") != std::string::npos;
  }
  // Guards against an empty success: with few answers the comparison below would prove little.
  EXPECT_GT(received, 1000);
  // More lines than answers is fine. If a client reads 10 answers of its last burst and the server
  // had logged 16, the log is 6 ahead; a log that is behind means a lost line.
  EXPECT_GE(logged, received.load());
}

TEST(DbToolE2E, DeploysThenServes) {
  support::TempDir dir;
  dir.Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, "dbtool-secret"));
  support::ChildProcess server(support::kCardbotBin, {"-dbtool"}, {.workDir = dir.Path()});
  // Waits longer than the other tests do, since the schema scripts run before the service listens.
  std::optional<std::string> line =
      server.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(60));
  ASSERT_TRUE(line) << server.Output(support::Stream::kStderr);
  // The fresh database reports version -1, then the three scripts run in order, and the listening
  // line comes last. It is taken from `line` because its port differs from run to run.
  EXPECT_EQ(server.Output(support::Stream::kStderr),
            "Database Schema Version is  -1\n"
            "Run Version: 1, FileName: main.sql\n"
            "Run Version: 2, FileName: 20190106-1.sql\n"
            "Run Version: 3, FileName: 20190115-1.sql\n" +
                *line + "\n");
  RawClient client(static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1))));
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::optional<HttpAnswer> answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "Hello");
}

}  // namespace
