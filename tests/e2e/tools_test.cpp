// The operator scripts, run as an operator runs them: scripts/send-webhook against a running
// service, directly and through a TLS proxy, and scripts/run bringing the service up on a fresh
// copy of the checkout, refusing a second run, stopping it and its database.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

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

// A TLS proxy in front of a plain HTTP server, as nginx would be: it takes one request per
// connection over TLS, passes it on to 127.0.0.1:`backend` and passes the answer back.
class TlsProxy {
 public:
  TlsProxy(const std::string& cert, const std::string& key, int backend)
      : context_(boost::asio::ssl::context::tls_server), backend_(backend) {
    context_.use_certificate_chain_file(cert);
    context_.use_private_key_file(key, boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsProxy() {
    // A blocked accept() does not see the acceptor close: wake it with one last connection.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Port())},
                 ignored);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Serve() {
    namespace http = boost::beast::http;
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(io_, context_);
      acceptor_.accept(client.lowest_layer(), ec);
      if (ec || stopping_) return;
      client.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;  // a client that does not trust the certificate
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(client, buffer, request, ec);
      if (ec) continue;
      boost::asio::ip::tcp::socket upstream(io_);
      upstream.connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_)}, ec);
      http::write(upstream, request, ec);
      boost::beast::flat_buffer upstream_buffer;
      http::response<http::string_body> response;
      http::read(upstream, upstream_buffer, response, ec);
      if (ec) continue;
      http::write(client, response, ec);
      client.shutdown(ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int backend_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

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

TEST_F(SendWebhookE2E, AnotherChannelsSecretIsRefusedAndTheToolSaysTheSecretsDiffer) {
  dir_->Write("other.yml", "line:\n  secret: another-channel\n");
  support::ProcessResult result = SendWebhook({"-c", "other.yml", "-u", Url()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "HTTP 403 Forbidden\n{\"message\":\"sign verify fail\"}\n");
  EXPECT_EQ(result.err,
            "send-webhook: the service refused the signature: its line.secret differs "
            "from the one in other.yml (or it has none)\n");
  EXPECT_EQ((result.out + result.err).find("another-channel"), std::string::npos);
}

// Through a TLS proxy whose certificate names localhost only and comes from an authority of
// the test's own: trusted with --ca-file, refused by the system's authorities and for a URL
// that names another host.
TEST_F(SendWebhookE2E, HttpsUsesTheSystemsAuthoritiesOrTheGivenOneAndChecksTheHostName) {
  support::ProcessResult made = support::RunProcess(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                           dir_->Path() + "/key.pem", "-out", dir_->Path() + "/cert.pem"});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  TlsProxy proxy(dir_->Path() + "/cert.pem", dir_->Path() + "/key.pem", port_);
  const std::string port = std::to_string(proxy.Port());
  const std::string localhost = "https://localhost:" + port + "/line";
  const std::string by_address = "https://127.0.0.1:" + port + "/line";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;      // the start of standard error
    std::string err_end;  // and its end
  };
  const Case cases[] = {
      {"trusted authority",
       {"-c", "config.yml", "-u", localhost, "--ca-file", "cert.pem"},
       kSuccess,
       "",
       ""},
      {"system authorities",
       {"-c", "config.yml", "-u", localhost},
       "",
       "send-webhook: TLS handshake with localhost:" + port + " failed: certificate verify failed",
       "\n  what to do: if the certificate comes from an authority of your own, name that "
       "authority's certificate with --ca-file FILE\n"},
      {"another host name",
       {"-c", "config.yml", "-u", by_address, "--ca-file", "cert.pem"},
       "",
       "send-webhook: TLS handshake with 127.0.0.1:" + port + " failed: certificate verify failed",
       "\n  what to do: the certificate must come from an authority in cert.pem and name "
       "127.0.0.1\n"},
      {"no such authority file",
       {"-c", "config.yml", "-u", localhost, "--ca-file", "none.pem"},
       "",
       "send-webhook: cannot load the certificate authorities in none.pem: ",
       "\n"},
  };
  for (const Case& c : cases) {
    support::ProcessResult result = SendWebhook(c.args);
    EXPECT_EQ(result.exitStatus, c.out.empty() ? 1 : 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << c.name;
    EXPECT_TRUE(result.err.ends_with(c.err_end)) << c.name << ": " << result.err;
  }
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
      {{"-c", "config.yml", "-u", "ftp://example.com/line"},
       1,
       "send-webhook: not an http or https URL: ftp://example.com/line\n"},
      {{"-c", "config.yml", "-u", Url(), "missing.json"},
       1,
       "send-webhook: cannot read missing.json\n"},
      // The address and the system's reason, not the library's source location.
      {{"-c", "config.yml", "-u", "http://127.0.0.1:" + std::to_string(closed) + "/line"},
       1,
       "send-webhook: cannot connect to 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused\n"
           "  what to do: start the service first, with scripts/run (in another terminal)\n"},
      {{"-x"}, 2, ""},
      {{"-c", "config.yml", "--ca-file"}, 2, ""},
  };
  for (const Case& c : cases) {
    support::ProcessResult result = SendWebhook(c.args);
    EXPECT_EQ(result.exitStatus, c.status) << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(result.out, "");
  }
  // The usage names the script and the configuration it reads, not the package's.
  support::ProcessResult usage = SendWebhook({"-h"});
  EXPECT_EQ(usage.exitStatus, 2);
  EXPECT_TRUE(usage.err.starts_with("usage: scripts/send-webhook ")) << usage.err;
  EXPECT_NE(usage.err.find("(default the checkout's .local/config.yml)\n"), std::string::npos);
  EXPECT_EQ(usage.err.find("/etc/cardbot"), std::string::npos) << usage.err;
}

// A copy of the checkout's files (what git tracks or would track), without builds or .local/.
void CopyCheckout(const std::string& to) {
  std::filesystem::create_directories(to);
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

// The permission bits and the owner's name of `path`; {0, ""} when it does not exist.
std::pair<unsigned, std::string> ModeAndOwner(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {0, ""};
  const passwd* owner = ::getpwuid(info.st_uid);
  return {info.st_mode & 0777, owner != nullptr ? owner->pw_name : "?"};
}

// The text between `before` and `after` in `text`, empty when either is missing.
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  std::size_t start = text.find(before);
  if (start == std::string::npos) return "";
  start += before.size();
  std::size_t end = text.find(after, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// scripts/run on a copy of the checkout, as an operator runs it: install (nothing to do here),
// release build, a cluster, a config, deploy, serve on 8080. The copy lies in a folder that
// only root may enter, as a clone in root's home does; later it is opened to everyone. Slow (a
// release build from nothing), so every phase shares the one build.
class ScriptsRunE2E : public testing::Test {
 protected:
  void SetUp() override {
    // Other checkouts on this machine run this test too, all on port 8080: one at a time.
    port_lock_ = ::open("/tmp/cardbot-port-8080.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(port_lock_, 0);
    ASSERT_EQ(::flock(port_lock_, LOCK_EX), 0);
    if (PortTaken(8080)) GTEST_SKIP() << "port 8080 is taken; scripts/run serves there";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the database then runs as postgres";
    // mkdtemp makes the folder mode 700, like root's home.
    root_ = parent_.Path() + "/clone";
    ASSERT_NO_FATAL_FAILURE(CopyCheckout(root_));
  }
  void TearDown() override {
    if (!root_.empty()) {
      StopDb();
      if (!outside_.empty()) std::filesystem::remove_all(outside_);
    }
    if (port_lock_ >= 0) ::close(port_lock_);
  }

  // Runs scripts/NAME of the copy to its end, from the copy's folder unless `from` names
  // another.
  support::ProcessResult Script(const std::string& name, const std::vector<std::string>& args,
                                const std::map<std::string, std::optional<std::string>>& env = {},
                                const std::string& from = "") {
    return support::RunProcess(
        root_ + "/scripts/" + name, args,
        {.workDir = from.empty() ? root_ : from, .env = env, .timeout = minutes(3)});
  }
  support::ProcessResult StopDb() { return Script("run", {"--stop-db"}); }

  // Starts scripts/run and waits until it serves on 8080.
  std::unique_ptr<support::ChildProcess> StartServing() {
    auto run = std::make_unique<support::ChildProcess>(
        root_ + "/scripts/run", std::vector<std::string>{},
        support::ProcessOptions{.workDir = root_, .ownProcessGroup = true});
    std::optional<std::string> serving =
        run->WaitForLine(support::Stream::kStdout, "serving on http://127.0.0.1:8080/", minutes(8));
    EXPECT_TRUE(serving) << run->Output(support::Stream::kStdout)
                         << run->Output(support::Stream::kStderr);
    if (serving) {
      EXPECT_EQ(ListeningPort(*run, minutes(1)), 8080) << run->Output(support::Stream::kStderr);
    }
    return run;
  }

  // The schema's version count in the database that `env_file` describes, as psql prints it.
  support::ProcessResult SchemaDeployed(const std::string& env_file) {
    return support::RunProcess(
        "/bin/sh", {"-c",
                    ". \"$0\" && PGPASSWORD=$CARDBOT_PG_PASS \"$(pg_config --bindir)/psql\" -XtAq "
                    "-h $CARDBOT_PG_HOST -p $CARDBOT_PG_PORT -U $CARDBOT_PG_USER -d $CARDBOT_PG_DB "
                    "-c 'SELECT count(*) > 0 FROM version_ctrl'",
                    env_file});
  }

  support::TempDir parent_;
  int port_lock_ = -1;  // held while the test may serve on 8080
  std::string root_;
  std::string outside_;  // the cluster's folder outside the checkout, once known
};

TEST_F(ScriptsRunE2E, ServesFromAFolderThePostgresUserCannotEnterAndStopsOnSigterm) {
  std::unique_ptr<support::ChildProcess> run = StartServing();
  ASSERT_FALSE(HasFatalFailure());
  const std::string said = run->Output(support::Stream::kStdout);
  outside_ = Between(said, "the database goes into ", " instead");
  ASSERT_FALSE(outside_.empty()) << said;

  // The cluster lives outside the checkout, in postgres's keeping, named after the checkout.
  EXPECT_NE(outside_.rfind(parent_.Path(), 0), 0u) << outside_;
  EXPECT_EQ(std::filesystem::path(outside_).filename().string().rfind("clone-", 0), 0u) << outside_;
  EXPECT_EQ(ModeAndOwner(outside_ + "/data").second, "postgres");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.local/pg/data"));
  // Secrets at rest are for root alone.
  EXPECT_EQ(ModeAndOwner(outside_ + "/env").first, 0600u);
  EXPECT_EQ(ModeAndOwner(root_ + "/.local/config.yml").first, 0600u);
  EXPECT_TRUE(HasFreshSecret(ReadFile(root_ + "/.local/config.yml")));

  EXPECT_EQ(Get(8080, "/"), (std::pair<int, std::string>{200, "Hello"}));
  EXPECT_EQ(SchemaDeployed(outside_ + "/env").out, "t\n");
  // The first send-webhook builds its tool and says so; the second, from another folder, has
  // nothing to build and still finds the checkout's configuration.
  support::ProcessResult first = Script("send-webhook", {}, {{"SEND_WEBHOOK_TOOL", std::nullopt}});
  EXPECT_EQ(first.out, kSuccess) << first.err;
  EXPECT_EQ(first.err, "send-webhook: building the signing tool first (release build, once)\n");
  support::ProcessResult second =
      Script("send-webhook", {}, {{"SEND_WEBHOOK_TOOL", std::nullopt}}, "/");
  EXPECT_EQ(second.out, kSuccess) << second.err;
  EXPECT_EQ(second.err, "");

  // While it serves, a second run and stopping the database are refused, and change nothing.
  const std::string pid = std::to_string(run->Pid());
  support::ProcessResult again = Script("run", {});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err.substr(0, again.err.find('\n')),
            "scripts/run: already running from this checkout (PID " + pid + ")");
  support::ProcessResult refused = StopDb();
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("still runs on this database (PID " + pid + ")"), std::string::npos)
      << refused.err;
  EXPECT_EQ(SchemaDeployed(outside_ + "/env").out, "t\n");
  EXPECT_EQ(Get(8080, "/"), (std::pair<int, std::string>{200, "Hello"}));

  // SIGTERM to the script alone ends the service it runs, and the script says what still runs.
  const std::string stopped =
      "==> cardbot stopped; the database still runs ('scripts/run --stop-db' stops it)\n";
  ASSERT_EQ(::kill(run->Pid(), SIGTERM), 0);
  support::ProcessResult ended = run->Wait(seconds(30));
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_TRUE(ended.out.ends_with(stopped)) << ended.out;
  EXPECT_FALSE(PortTaken(8080));

  // A second run reuses the cluster without saying where again; SIGHUP to the script alone (its
  // terminal closing) ends the service too.
  run = StartServing();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run->Output(support::Stream::kStdout).find("goes into"), std::string::npos)
      << run->Output(support::Stream::kStdout);
  EXPECT_EQ(Get(8080, "/"), (std::pair<int, std::string>{200, "Hello"}));
  ASSERT_EQ(::kill(run->Pid(), SIGHUP), 0);
  ended = run->Wait(seconds(30));
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_FALSE(PortTaken(8080));

  // --stop-db finds the cluster and says whether it was running.
  EXPECT_EQ(StopDb().out, "==> database stopped (" + outside_ + ")\n");
  EXPECT_EQ(StopDb().out, "==> no database was running (the one in " + outside_ + " is stopped)\n");

  // Once the folder is open to everyone, a new cluster goes into the checkout.
  std::filesystem::remove_all(outside_);
  std::filesystem::permissions(parent_.Path(), std::filesystem::perms(0755));
  EXPECT_EQ(StopDb().out, "==> no database was running (this checkout has none yet)\n");
  // The configuration still names the old cluster: the advice says how to mend that.
  support::ProcessResult stale = Script("run", {});
  EXPECT_EQ(stale.exitStatus, 1);
  const std::string config = root_ + "/.local/config.yml";
  EXPECT_NE(stale.err.find("  what to do: the database settings in " + config +
                           " are not those of the local database: copy them from " + root_ +
                           "/.local/pg/env, or remove " + config),
            std::string::npos)
      << stale.err;
  std::filesystem::remove(config);
  run = StartServing();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run->Output(support::Stream::kStdout).find("goes into"), std::string::npos);
  EXPECT_EQ(SchemaDeployed(root_ + "/.local/pg/env").out, "t\n");
  EXPECT_EQ(ModeAndOwner(root_ + "/.local/pg/env").first, 0600u);
  run->Signal(SIGINT);  // Ctrl-C
  ended = run->Wait(seconds(30));
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_TRUE(ended.out.ends_with(stopped)) << ended.out;
  EXPECT_EQ(StopDb().out, "==> database stopped (" + root_ + "/.local/pg)\n");
}

}  // namespace
