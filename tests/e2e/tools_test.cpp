// The operator scripts, run as an operator runs them: scripts/send-webhook against a running
// service, and scripts/run bringing the service up on a fresh copy of the checkout.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const std::string kScripts = std::string(support::kSourceDir) + "/scripts/";
const std::string kSuccess = "HTTP 200 OK\n{\"message\":\"success\"}\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `config` holds a line.secret of 64 lower-case hex digits, as scripts/run generates.
bool HasFreshSecret(const std::string& config) {
  const std::string key = "secret: \"";
  std::size_t at = config.find(key);
  if (at == std::string::npos || at + key.size() + 65 > config.size()) return false;
  std::string_view secret(config.data() + at + key.size(), 64);
  return config[at + key.size() + 64] == '"' &&
         secret.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The port from the service's "Listening and serving HTTP on :PORT" line, 0 when it is missing.
int ListeningPort(support::ChildProcess& server, std::chrono::milliseconds timeout) {
  std::optional<std::string> line =
      server.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", timeout);
  return line ? std::stoi(line->substr(line->rfind(':') + 1)) : 0;
}

// GET `target` from 127.0.0.1:`port`: the status and the body.
std::pair<int, std::string> Get(int port, const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {response.result_int(), response.body()};
}

class SendWebhookE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<support::TempDir>();
    dir_->Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, kSecret));
    server_ =
        std::make_unique<support::ChildProcess>(support::kCardbotBin, std::vector<std::string>{},
                                                support::ProcessOptions{.workDir = dir_->Path()});
    port_ = ListeningPort(*server_, seconds(30));
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }
  void SetUp() override { ASSERT_NE(port_, 0) << "cardbot did not start serving"; }

  // Runs scripts/send-webhook with the test build of its tool.
  static support::ProcessResult SendWebhook(std::vector<std::string> args) {
    return support::RunProcess(
        kScripts + "send-webhook", args,
        {.workDir = dir_->Path(), .env = {{"SEND_WEBHOOK_TOOL", CARDBOT_SEND_WEBHOOK_BIN}}});
  }

  static std::string Url() { return "http://127.0.0.1:" + std::to_string(port_) + "/line"; }

  static inline const std::string kSecret = "send-webhook-secret-0123";
  static inline std::unique_ptr<support::TempDir> dir_;
  static inline std::unique_ptr<support::ChildProcess> server_;
  static inline int port_ = 0;
};

TEST_F(SendWebhookE2E, SignedBodiesAreAnsweredAndTheSecretIsNeverPrinted) {
  const std::string file = dir_->Write("events.json", R"({"events":[{"type":"follow"}]})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"sample event", {"-c", "config.yml", "-u", Url()}},
      {"body file", {"-c", "config.yml", "-u", Url(), file}},
      {"trailing slash", {"-u", Url() + "/", "-c", "config.yml", "events.json"}},
  };
  for (const Case& c : cases) {
    support::ProcessResult result = SendWebhook(c.args);
    EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, kSuccess) << c.name;
    EXPECT_EQ((result.out + result.err).find(kSecret), std::string::npos) << c.name;
  }
}

TEST_F(SendWebhookE2E, AnotherChannelsSecretIsRefused) {
  dir_->Write("other.yml", "line:\n  secret: another-channel\n");
  support::ProcessResult result = SendWebhook({"-c", "other.yml", "-u", Url()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "HTTP 403 Forbidden\n{\"message\":\"sign verify fail\"}\n");
  EXPECT_EQ(result.out.find("another-channel"), std::string::npos);
}

TEST_F(SendWebhookE2E, ProblemsBeforeSendingAreSaid) {
  dir_->Write("empty.yml", "line:\n  secret: \"\"\n");
  const int closed = support::ClosedPort();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", "empty.yml"}, 1, "send-webhook: empty.yml: line.secret is empty\n"},
      {{"-c", "config.yml", "-u", "https://example.com/line"},
       1,
       "send-webhook: not an http URL: https://example.com/line\n"},
      {{"-c", "config.yml", "-u", Url(), "missing.json"},
       1,
       "send-webhook: cannot read missing.json\n"},
      // The address and the system's reason, not the library's source location.
      {{"-c", "config.yml", "-u", "http://127.0.0.1:" + std::to_string(closed) + "/line"},
       1,
       "send-webhook: cannot connect to 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused\n"},
      {{"-x"}, 2, ""},
  };
  for (const Case& c : cases) {
    support::ProcessResult result = SendWebhook(c.args);
    EXPECT_EQ(result.exitStatus, c.status) << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(result.out, "");
  }
}

// A copy of the checkout's files (what git tracks or would track), without builds or .local/.
void CopyCheckout(const std::string& to) {
  support::ProcessResult copy = support::RunProcess(
      "/bin/sh",
      {"-c", "git ls-files -z -co --exclude-standard | xargs -0 cp -a --parents -t \"$0\"", to},
      {.workDir = support::kSourceDir});
  ASSERT_EQ(copy.exitStatus, 0) << copy.err;
}

// Whether something already listens on 127.0.0.1:`port`.
bool PortTaken(int port) {
  try {
    Get(port, "/");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// scripts/run on a fresh copy: install (nothing to do here), release build, a new cluster under
// .local/, a new config, deploy, serve on 8080; Ctrl-C ends the service, --stop-db the cluster.
// Slow (a release build from nothing): the one test of it.
TEST(ScriptsRunE2E, BringsTheServiceUpOnAFreshCheckout) {
  if (PortTaken(8080)) GTEST_SKIP() << "port 8080 is taken; scripts/run serves there";
  support::TempDir checkout;
  ASSERT_NO_FATAL_FAILURE(CopyCheckout(checkout.Path()));
  const std::string root = checkout.Path();
  // As in a clone, others may enter the folder: the database runs as another user.
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  struct StopDatabase {
    std::string root;
    ~StopDatabase() {
      support::RunProcess(root + "/scripts/run", {"--stop-db"}, {.workDir = root});
    }
  } stop_database{root};

  support::ChildProcess run(root + "/scripts/run", {}, {.workDir = root, .ownProcessGroup = true});
  std::optional<std::string> serving =
      run.WaitForLine(support::Stream::kStdout, "serving on http://127.0.0.1:8080/", minutes(8));
  ASSERT_TRUE(serving) << run.Output(support::Stream::kStdout)
                       << run.Output(support::Stream::kStderr);
  ASSERT_EQ(ListeningPort(run, minutes(1)), 8080) << run.Output(support::Stream::kStderr);

  EXPECT_EQ(Get(8080, "/"), (std::pair<int, std::string>{200, "Hello"}));
  const std::string config = root + "/.local/config.yml";
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(HasFreshSecret(ReadFile(config))) << ReadFile(config);
  support::ProcessResult sent = support::RunProcess(
      root + "/scripts/send-webhook", {},
      {.workDir = root, .env = {{"SEND_WEBHOOK_TOOL", CARDBOT_SEND_WEBHOOK_BIN}}});
  EXPECT_EQ(sent.out, kSuccess) << sent.err;
  // The schema was deployed into the local database.
  support::ProcessResult versions = support::RunProcess(
      "/bin/sh",
      {"-c",
       ". .local/pg/env && PGPASSWORD=$CARDBOT_PG_PASS \"$(pg_config --bindir)/psql\" -XtAq "
       "-h $CARDBOT_PG_HOST -p $CARDBOT_PG_PORT -U $CARDBOT_PG_USER -d $CARDBOT_PG_DB "
       "-c 'SELECT count(*) > 0 FROM version_ctrl'"},
      {.workDir = root});
  EXPECT_EQ(versions.out, "t\n") << versions.err;

  run.Signal(SIGINT);
  support::ProcessResult ended = run.Wait(seconds(30));
  // The shell, interrupted with its foreground child, ends by the same signal.
  EXPECT_TRUE(ended.termSignal == SIGINT || ended.exitStatus == 0)
      << "exit " << ended.exitStatus << ", signal " << ended.termSignal << "\n"
      << ended.err;
  EXPECT_FALSE(PortTaken(8080));

  support::ProcessResult stopped =
      support::RunProcess(root + "/scripts/run", {"--stop-db"}, {.workDir = root});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "==> database stopped\n");
}

}  // namespace
