// The service port over HTTPS as clients and operators meet it: the real executable with a
// `tls` section, curl, openssl s_client, Python's ssl and the webhook tool against it, its lines
// at start, its metrics, clients that vanish while it writes, and the pairs that stop it from
// starting.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"
#include "support/test_certs.hpp"
#include "support/tls_client.hpp"

namespace {

using std::chrono::seconds;

constexpr const char* kStartLine = "Listening and serving HTTPS on :";
const std::string kSecret = "tls-e2e-secret";

class TlsE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<support::TempDir>();
    authority_ = std::make_unique<support::TestAuthority>(dir_->Path());
    authority_->Write("service", {.serial = 0x7E57});
    monitor_port_ = support::ClosedPort();
    // Relative paths: from the working directory.
    dir_->Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, kSecret) +
                                  "tls: {cert: service.pem, key: service.key}\n" +
                                  "monitor: {port: " + std::to_string(monitor_port_) + "}\n");
    server_ =
        std::make_unique<support::ChildProcess>(support::kCardbotBin, std::vector<std::string>{},
                                                support::ProcessOptions{.workDir = dir_->Path()});
    std::optional<std::string> line =
        server_->WaitForLine(support::Stream::kStderr, kStartLine, seconds(30));
    if (line) port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }
  static void TearDownTestSuite() {
    server_.reset();
    authority_.reset();
    dir_.reset();
  }
  void SetUp() override { ASSERT_NE(port_, 0) << "cardbot did not start serving"; }

  static std::string Origin() { return "https://127.0.0.1:" + std::to_string(port_); }

  static support::ProcessResult Run(const std::string& exe, const std::vector<std::string>& args) {
    return support::RunProcess(exe, args, {.workDir = dir_->Path(), .timeout = seconds(20)});
  }

  // openssl s_client's report of one handshake with `options`.
  static support::ProcessResult Handshake(std::vector<std::string> options) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                                     "-CAfile", "ca.pem"};
    args.insert(args.end(), options.begin(), options.end());
    return Run("/usr/bin/openssl", args);
  }

  static inline std::unique_ptr<support::TempDir> dir_;
  static inline std::unique_ptr<support::TestAuthority> authority_;
  static inline std::unique_ptr<support::ChildProcess> server_;
  static inline int port_ = 0;
  static inline int monitor_port_ = 0;
};

TEST_F(TlsE2E, SaysTlsIsOnBeforeTheStartLine) {
  const std::string err = server_->Output(support::Stream::kStderr);
  const std::size_t tls = err.find("TLS on the service port: certificate CN=localhost, expires 20");
  ASSERT_NE(tls, std::string::npos) << err;
  EXPECT_LT(tls, err.find(kStartLine));
}

TEST_F(TlsE2E, CurlGetsTheAnswersOverHttps) {
  support::ProcessResult got =
      Run("/usr/bin/curl",
          {"-sS", "--cacert", "ca.pem", "-w", " %{http_code} %{http_version}", Origin() + "/"});
  EXPECT_EQ(got.out, "Hello 200 1.1") << got.err;
  // Plain HTTP to the TLS port: closed with nothing said.
  got = Run("/usr/bin/curl", {"-sS", "http://127.0.0.1:" + std::to_string(port_) + "/"});
  EXPECT_EQ(got.exitStatus, 52) << got.err;  // curl: "Empty reply from server"
  EXPECT_EQ(got.out, "");
}

TEST_F(TlsE2E, OnlyTls12And13AreSpokenWithHttp11ByAlpn) {
  struct Case {
    std::vector<std::string> options;
    std::string said;  // in the report, or the server's refusal
  };
  const std::string refused = "alert protocol version";
  const Case cases[] = {
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, refused},
      {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, refused},
      {{"-tls1_2"}, "New, TLSv1.2, Cipher is ECDHE-ECDSA-"},
      {{"-tls1_3"}, "New, TLSv1.3, Cipher is TLS_"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "handshake failure"},  // CBC: not offered
      {{"-alpn", "h2,http/1.1"}, "ALPN protocol: http/1.1"},
      {{"-alpn", "h2"}, "No ALPN negotiated"},
  };
  for (const Case& c : cases) {
    support::ProcessResult got = Handshake(c.options);
    EXPECT_NE((got.out + got.err).find(c.said), std::string::npos)
        << c.options.front() << ": " << got.out << got.err;
    EXPECT_EQ(got.exitStatus, c.said == refused || c.said == "handshake failure" ? 1 : 0)
        << c.options.front();
  }
}

// Python's ssl module as a client: raw exchanges of the plain port, each sent in one write
// over TLS, read until the service closes. Answers keep their order and framing.
TEST_F(TlsE2E, PythonsSslGetsThePlainPortsAnswers) {
  const char* script =
      "import os, socket, ssl, sys\n"
      "context = ssl.create_default_context(cafile=sys.argv[2])\n"
      "with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as raw:\n"
      "    with context.wrap_socket(raw, server_hostname='127.0.0.1') as tls:\n"
      "        tls.sendall(os.fsencode(sys.argv[3]))\n"
      "        answer = b''\n"
      "        while chunk := tls.recv(65536):\n"
      "            answer += chunk\n"
      "sys.stdout.buffer.write(answer)\n";
  struct Case {
    std::string sent;
    std::vector<std::string> status_lines;  // of the answers, in order
    std::string last_body;
  };
  const std::string close = "Connection: close\r\n\r\n";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n" + close, {"HTTP/1.1 200 OK"}, "Hello"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: a\r\n" + close,
       {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"},
       "404 page not found"},
      {"GET / HTTP/1.0\r\n\r\n", {"HTTP/1.1 200 OK"}, "Hello"},
      {"POST /line HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n" + close + "{}",
       {"HTTP/1.1 403 Forbidden"},
       "{\"message\":\"sign verify fail\"}"},
      {"NOT HTTP\r\n\r\n", {"HTTP/1.1 400 Bad Request"}, ""},
  };
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  for (const Case& c : cases) {
    support::ProcessResult got =
        Run("/usr/bin/python3", {"-c", script, std::to_string(port_), "ca.pem", c.sent});
    ASSERT_EQ(got.exitStatus, 0) << c.sent << got.err;
    std::size_t at = 0;
    for (const std::string& status : c.status_lines) {
      at = got.out.find(status, at);
      ASSERT_NE(at, std::string::npos) << c.sent << "\n" << got.out;
      ++at;
    }
    if (!c.last_body.empty()) {
      EXPECT_TRUE(got.out.ends_with(c.last_body)) << c.sent << "\n" << got.out;
    }
  }
}

// The webhook tool over https, and the hint it gives when sent plain HTTP to the TLS port.
TEST_F(TlsE2E, TheWebhookToolPostsToTheServiceItselfAndNamesHttpsWhenSentHttp) {
  const auto send = [](const std::string& url) {
    return support::RunProcess(
        std::string(support::kSourceDir) + "/scripts/send-webhook",
        {"-c", "config.yml", "-u", url, "--ca-file", "ca.pem"},
        {.workDir = dir_->Path(), .env = {{"SEND_WEBHOOK_TOOL", CARDBOT_SEND_WEBHOOK_BIN}}});
  };
  const std::string at = "localhost:" + std::to_string(port_) + "/line";
  support::ProcessResult got = send("https://" + at);
  EXPECT_EQ(got.exitStatus, 0) << got.err;
  EXPECT_EQ(got.out, "HTTP 200 OK\n{\"message\":\"success\"}\n");

  got = send("http://" + at);
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(got.err, "send-webhook: no answer from localhost:" + std::to_string(port_) +
                         ": end of stream\n"
                         "  what to do: if that port speaks HTTPS (a tls section), use https://" +
                         at + "\n");
}

TEST_F(TlsE2E, MetricsCountHandshakesAndShowTheExpiry) {
  Run("/usr/bin/curl", {"-sS", "--cacert", "ca.pem", Origin() + "/"});
  abuse::RawClient client(static_cast<unsigned short>(monitor_port_));
  client.Send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
  std::optional<abuse::HttpAnswer> page = client.ReadAnswer();
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("cardbot_tls_handshake_versions_total{version=\"TLSv1.3\"} "),
            std::string::npos);
  EXPECT_EQ(page->body.find("cardbot_tls_handshakes_total{outcome=\"full\"} 0\n"),
            std::string::npos);
  // The test certificate expires a day after it was made.
  const std::string gauge = "\ncardbot_tls_certificate_expiry_timestamp_seconds ";
  const std::size_t at = page->body.find(gauge);
  ASSERT_NE(at, std::string::npos);
  const long long expiry = std::stoll(page->body.substr(at + gauge.size()));
  const long long now = std::time(nullptr);
  EXPECT_GT(expiry, now + 23 * 3600);
  EXPECT_LE(expiry, now + 24 * 3600);
  EXPECT_NE(page->body.find("cardbot_tls_reload_failures_total 0\n"), std::string::npos);
  EXPECT_NE(page->body.find("\ncardbot_tls_errors_total 0\n"), std::string::npos);
}

// Clients that vanish while the service still writes to them, four at a time: right after a
// request whose answer closes (close_notify then goes to a peer that has gone), after
// pipelined requests, by a reset, and as TLS 1.3 clients whose unread tickets turn their close
// into a reset. The service answers on and ends only by the stop signal. Before the TLS
// stream's writes said MSG_NOSIGNAL, SIGPIPE ended the service within its first few such
// clients in every run (10 of 10).
TEST(TlsChurnE2E, ClientsThatVanishMidAnswerDoNotEndTheService) {
  support::TempDir dir;
  support::TestAuthority authority(dir.Path());
  authority.Write("service", {});
  dir.Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, kSecret) +
                              "tls: {cert: service.pem, key: service.key}\n");
  // The service meets SIGPIPE's default action, as under a shell or as a container's process 1
  // (systemd ignores SIGPIPE for its services unless IgnoreSIGPIPE=no).
  std::signal(SIGPIPE, SIG_DFL);
  support::ChildProcess server(support::kCardbotBin, {}, {.workDir = dir.Path()});
  std::optional<std::string> line =
      server.WaitForLine(support::Stream::kStderr, kStartLine, seconds(30));
  ASSERT_TRUE(line) << server.Output(support::Stream::kStderr);
  const auto port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));

  auto client_of = [&authority](int version) {
    return support::TlsClientOptions{
        .ca_file = authority.CaFile(), .version = version, .resume = {}};
  };
  std::string pipelined;
  for (int i = 0; i < 4; ++i) pipelined += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string sent;
    int version;
    bool reset;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", TLS1_2_VERSION, false},
      {pipelined, TLS1_2_VERSION, false},
      {pipelined, TLS1_2_VERSION, true},
      {pipelined, TLS1_3_VERSION, false},
  };
  std::atomic<int> refused = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      // A client's own write to a service that has died must fail, not end the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (int round = 0; round < 25; ++round) {
        for (const Case& c : cases) {
          support::TlsClient client(port, client_of(c.version));
          if (!client.Ready()) {
            ++refused;
            return;
          }
          client.Send(c.sent);
          c.reset ? client.Reset() : client.Abandon();
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(refused, 0);
  {
    support::TlsClient next(port, client_of(0));
    next.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(next.ReceiveAnswer().ends_with("Hello"));
  }
  server.Signal(SIGTERM);
  support::ProcessResult end = server.Wait(seconds(10));
  EXPECT_EQ(end.termSignal, SIGTERM) << "ended by signal " << end.termSignal << "\n" << end.err;
}

// Pairs that cannot serve stop the start, through the fatal path, naming the file and why.
TEST(TlsStartE2E, APairThatCannotServeStopsTheStart) {
  support::TempDir dir;
  support::TestAuthority authority(dir.Path());
  authority.Write("good", {});
  authority.Write("other", {});
  authority.Write("expired",
                  {.not_before = std::chrono::hours(-48), .not_after = std::chrono::hours(-1)});
  const std::string base = support::PgConfigYaml(support::CreateDatabase(), 0, kSecret);
  const std::string at = dir.Path() + "/";
  struct Case {
    std::string tls;
    std::string err;
  };
  const Case cases[] = {
      {"{cert: missing.pem, key: good.key}",
       "tls cert " + at + "missing.pem: open: No such file or directory\n"},
      {"{cert: good.pem, key: other.key}",
       "tls key " + at + "other.key: does not match the certificate in " + at +
           "good.pem: x509 certificate routines: key values mismatch\n"},
      {"{cert: expired.pem, key: expired.key}",
       "tls cert " + at + "expired.pem: certificate has expired (on "},
      {"{cert: good.pem}", "tls: cert and key are both needed\n"},
  };
  for (const Case& c : cases) {
    dir.Write("config.yml", base + "tls: " + c.tls + "\n");
    support::ProcessResult result =
        support::RunProcess(support::kCardbotBin, {}, {.workDir = dir.Path()});
    EXPECT_EQ(result.exitStatus, 1) << c.tls;
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << c.tls;
  }
}

TEST(TlsStartE2E, AKeyOthersCanReadIsWarnedAbout) {
  support::TempDir dir;
  support::TestAuthority authority(dir.Path());
  support::PairFiles pair = authority.Write("open", {});
  ::chmod(pair.key.c_str(), 0644);
  dir.Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, kSecret) +
                              "tls: {cert: open.pem, key: open.key}\n");
  support::ChildProcess server(support::kCardbotBin, {}, {.workDir = dir.Path()});
  ASSERT_TRUE(server.WaitForLine(support::Stream::kStderr, kStartLine, seconds(30)));
  EXPECT_EQ(server.Output(support::Stream::kStderr)
                .rfind("tls key " + pair.key + ": other users can read it (mode 0644)", 0),
            0u)
      << server.Output(support::Stream::kStderr);
}

}  // namespace
