// HTTPS on the in-process server: the plain port's exchanges repeated over TLS, hostile and
// careless clients, renewal of the pair under load, ticket rotation, and the loading of pairs;
// and the TLS stream on its own, on an I/O thread that the test runs by hand. Certificates
// come from a test authority made at run time.

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background_server.hpp"
#include "support/process.hpp"
#include "support/test_certs.hpp"
#include "support/test_client.hpp"
#include "support/test_routes.hpp"
#include "support/tls_client.hpp"
#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/recovery.hpp"
#include "web/server.hpp"
#include "web/thread_counters.hpp"
#include "web/tls_context.hpp"
#include "web/tls_stream.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::TlsClient;
using webtest::MaskDate;
using webtest::RawConnection;

std::string PostEcho(std::string_view body, std::string_view extra = "") {
  return "POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The figures of a server summed over its I/O threads.
struct Sums {
  std::uint64_t requests = 0;  // answered by a route, or refused before any
  std::uint64_t accepted = 0;
  std::uint64_t closed = 0;
  std::array<std::uint64_t, web::kTlsOutcomes.size()> handshakes{};
  std::array<std::uint64_t, web::kTlsVersions.size()> versions{};
  std::uint64_t tls_errors = 0;
};

Sums SumsOf(const web::Server& server) {
  Sums sums;
  server.VisitIoThreads([&sums](const web::IoThread& thread) {
    const web::ThreadMetrics& metrics = thread.Metrics();
    for (const web::RouteMetrics& route : metrics.routes) {
      for (const web::Counter& count : route.by_status) sums.requests += count.Get();
    }
    for (const web::Counter& count : metrics.refused) sums.requests += count.Get();
    sums.accepted += metrics.connections_accepted.Get();
    sums.closed += metrics.connections_closed.Get();
    for (std::size_t i = 0; i < sums.handshakes.size(); ++i) {
      sums.handshakes[i] += metrics.tls_handshakes[i].Get();
    }
    for (std::size_t i = 0; i < sums.versions.size(); ++i) {
      sums.versions[i] += metrics.tls_versions[i].Get();
    }
    sums.tls_errors += metrics.tls_errors.Get();
  });
  return sums;
}

enum Outcome { kFull, kResumed, kFailed, kIncomplete };

// Waits until `done` holds, at most `limit`.
template <class Done>
bool WaitUntil(Done done, Clock::duration limit = 10s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

// A test authority's pair in a folder that a link points at, the way certbot's live/ points
// at its archive: `dir`/live/cert.pem and key.pem, with `live` a link to `dir`/NAME.
class PairFolder {
 public:
  PairFolder() : authority_(dir_.Path()) { Install("v1", {.serial = 0x101}); }

  support::TestAuthority& Authority() { return authority_; }
  const std::string& CaFile() const { return authority_.CaFile(); }
  web::TlsFiles Files() const { return {dir_.Path() + "/live/cert.pem", dir_.Path() + "/live/key.pem"}; }

  // Writes a pair into `dir`/NAME and points the link at it in one step.
  void Install(const std::string& name, const support::Issue& issue) {
    support::PairFiles pair = authority_.Write(name, issue);
    Place(name, pair.cert, pair.key);
  }
  // Writes `from` over the file in use, `to` (Files().cert or .key), as cp does.
  static void CopyOver(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
  }
  // The same with the certificate of one pair and the key of another.
  void InstallMismatched(const std::string& name) {
    support::PairFiles one = authority_.Write(name + "-a", {.serial = 0x999});
    support::PairFiles other = authority_.Write(name + "-b", {.serial = 0x998});
    Place(name, one.cert, other.key);
  }

 private:
  void Place(const std::string& name, const std::string& cert, const std::string& key) {
    const std::string folder = dir_.Path() + "/" + name;
    ::mkdir(folder.c_str(), 0700);
    std::rename(cert.c_str(), (folder + "/cert.pem").c_str());
    std::rename(key.c_str(), (folder + "/key.pem").c_str());
    const std::string next = dir_.Path() + "/live.next";
    ::unlink(next.c_str());
    ::symlink(folder.c_str(), next.c_str());
    std::rename(next.c_str(), (dir_.Path() + "/live").c_str());
  }

  support::TempDir dir_;
  support::TestAuthority authority_;
};

// One server of the test routes over TLS, and one plain, with the same settings.
class TlsServer {
 public:
  explicit TlsServer(web::ServerSettings settings = {},
                     web::TlsContext::Timing timing = {.check_every = 50ms,
                                                       .still_for = 100ms,
                                                       .broken_after = 500ms}) {
    webtest::AddTestRoutes(engine_);
    if (settings.threads == 0) settings.threads = 2;
    auto plain = support::BackgroundServer::Start(engine_, settings);
    if (!plain.ok()) throw std::runtime_error(plain.error().text);
    plain_ = std::move(*plain);
    auto tls = web::TlsContext::Start(pairs_.Files(), timing);
    if (!tls.ok()) throw std::runtime_error(tls.error().text);
    tls_ = *tls;
    settings.tls = tls_;
    auto server = support::BackgroundServer::Start(engine_, settings);
    if (!server.ok()) throw std::runtime_error(server.error().text);
    server_ = std::move(*server);
  }

  unsigned short Port() const { return server_->Port(); }
  unsigned short PlainPort() const { return plain_->Port(); }
  Sums Figures() const { return SumsOf(server_->Server()); }
  const web::TlsContext& Tls() const { return *tls_; }
  PairFolder& Pairs() { return pairs_; }
  support::TlsClientOptions Client(int version = 0) const {
    return {.ca_file = pairs_.CaFile(), .version = version, .resume = nullptr};
  }

 private:
  PairFolder pairs_;
  web::Engine engine_;
  std::shared_ptr<web::TlsContext> tls_;
  std::unique_ptr<support::BackgroundServer> plain_;
  std::unique_ptr<support::BackgroundServer> server_;
};

// What the plain port says to `pieces`, sent one write each with a pause between them, until
// it closes.
std::string PlainExchange(unsigned short port, const std::vector<std::string>& pieces) {
  RawConnection client(port);
  for (const std::string& piece : pieces) {
    client.Send(piece);
    if (pieces.size() > 1) std::this_thread::sleep_for(1ms);
  }
  return MaskDate(client.ReceiveAll());
}

// The same over TLS, one record per piece.
std::string TlsExchange(const TlsServer& server, const std::vector<std::string>& pieces) {
  TlsClient client(server.Port(), server.Client());
  EXPECT_TRUE(client.Ready());
  for (const std::string& piece : pieces) {
    client.Send(piece);
    if (pieces.size() > 1) std::this_thread::sleep_for(1ms);
  }
  return MaskDate(client.ReceiveAll());
}

std::vector<std::string> EveryByte(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (char byte : bytes) pieces.emplace_back(1, byte);
  return pieces;
}

TEST(Tls, ThePlainPortsExchangesGoTheSameOverTls) {
  TlsServer server;
  const std::string close = "Connection: close\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"keep-alive, then close",
       {"GET / HTTP/1.1\r\nHost: t\r\n\r\n" + PostEcho("second") + PostEcho("third", close)}},
      {"HTTP/1.0", {"GET / HTTP/1.0\r\n\r\n"}},
      {"chunked body",
       {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "5\r\nHello\r\n6;x=y\r\n World\r\n0\r\n\r\n"}},
      {"a request split at every byte", EveryByte(PostEcho("split", close))},
      {"a failing handler, then the next request",
       {"GET /boom HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n"}},
      {"smuggling framing",
       {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"}},
      {"malformed", {"GET / HTTP/1.2\r\n\r\n"}},
      {"head too large", {"GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"}},
      {"body at the limit", {PostEcho(std::string(1024 * 1024, 'x'), close)}},
      {"body too large",
       {"POST /length HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(100, 'x')}},
  };
  for (const Case& c : cases) {
    const std::string plain = PlainExchange(server.PlainPort(), c.pieces);
    EXPECT_NE(plain, "") << c.name;
    EXPECT_EQ(TlsExchange(server, c.pieces), plain) << c.name;
  }
}

// Pipelined requests in one record, and in separate records sent at once: each is answered
// without waiting for more input (the idle time-out, 75 s, would end a connection that waited
// on the socket while OpenSSL held its input).
TEST(Tls, PipelinedRequestsAreAnsweredAtOnceInOneRecordOrMany) {
  TlsServer server;
  const std::string requests[] = {PostEcho("first"), "GET / HTTP/1.1\r\n\r\n", PostEcho("third")};
  const char* bodies[] = {"first", "Hello", "third"};
  for (bool one_record : {true, false}) {
    SCOPED_TRACE(one_record ? "one record" : "one record each");
    TlsClient client(server.Port(), server.Client());
    ASSERT_TRUE(client.Ready());
    for (int round = 0; round < 3; ++round) {
      if (one_record) {
        client.Send(requests[0] + requests[1] + requests[2]);
      } else {
        for (const std::string& request : requests) client.Send(request);
      }
      for (const char* body : bodies) {
        std::string answer = client.ReceiveAnswer(5s);
        EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + body)) << round << ": " << answer;
      }
    }
  }
}

TEST(Tls, VersionsAndKeysThatServe) {
  struct Case {
    const char* name;
    bool rsa;
    int version;
  };
  const Case cases[] = {{"ECDSA, TLS 1.2", false, TLS1_2_VERSION},
                        {"ECDSA, TLS 1.3", false, TLS1_3_VERSION},
                        {"RSA, TLS 1.2", true, TLS1_2_VERSION},
                        {"RSA, TLS 1.3", true, TLS1_3_VERSION}};
  TlsServer server;
  for (const Case& c : cases) {
    server.Pairs().Install(c.name, {.serial = c.rsa ? 0x5A : 0xEC, .rsa = c.rsa});
    const std::string serial = c.rsa ? "5A" : "EC";  // as OpenSSL writes them
    ASSERT_TRUE(WaitUntil([&] { return server.Tls().Current()->Pair().Serial() == serial; }));
    Sums before = server.Figures();
    TlsClient client(server.Port(), server.Client(c.version));
    ASSERT_TRUE(client.Ready()) << c.name;
    EXPECT_EQ(client.Serial(), serial) << c.name;
    client.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.ReceiveAnswer().ends_with("Hello")) << c.name;
    Sums after = server.Figures();
    EXPECT_EQ(after.handshakes[kFull], before.handshakes[kFull] + 1) << c.name;
    const std::size_t version = c.version == TLS1_3_VERSION ? 1 : 0;
    EXPECT_EQ(after.versions[version], before.versions[version] + 1) << c.name;
  }
}

// What does not speak TLS, or stops speaking it, is closed without an answer and counts as no
// request: promptly when it is not TLS, at the handshake's time-out when it stalls.
TEST(Tls, WhatIsNotAHandshakeIsClosedWithNothingSaid) {
  TlsServer server({.handshake_timeout = 400ms});
  const std::string hello = support::ClientHelloBytes();
  struct Case {
    const char* name;
    std::string sent;
    Outcome outcome;
    bool stalls;  // cut by the time-out
  };
  const Case cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", kFailed, false},
      {"garbage", std::string(300, '\x16') + "not a client hello", kFailed, false},
      {"a ClientHello cut short", hello.substr(0, hello.size() / 2), kIncomplete, true},
      {"nothing", "", kIncomplete, true},
  };
  for (const Case& c : cases) {
    Sums before = server.Figures();
    RawConnection client(server.Port());
    client.Send(c.sent);
    auto start = Clock::now();
    bool closed = false;
    EXPECT_EQ(client.ReceiveAll(&closed, 5s).find("HTTP/"), std::string::npos) << c.name;
    auto took = Clock::now() - start;
    EXPECT_TRUE(closed) << c.name;
    if (c.stalls) {
      EXPECT_GE(took, 300ms) << c.name;
    } else {
      EXPECT_LT(took, 300ms) << c.name;  // well before the time-out: the failure ends it
    }
    // An incomplete handshake is counted when its connection's last handler lets go of it.
    ASSERT_TRUE(WaitUntil([&] {
      return server.Figures().handshakes[c.outcome] == before.handshakes[c.outcome] + 1;
    })) << c.name;
    Sums after = server.Figures();
    EXPECT_EQ(after.closed, before.closed + 1) << c.name;
    EXPECT_EQ(after.requests, before.requests) << c.name;
  }
}

// A client that goes without close_notify, between requests or within one, ends its
// connection at once, and the server goes on serving.
TEST(Tls, AClientThatLeavesWithoutCloseNotifyIsClosed) {
  TlsServer server;
  for (const char* rest : {"", "GET / HTTP/1.1\r\nHo"}) {
    Sums before = server.Figures();
    TlsClient client(server.Port(), server.Client());
    client.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.ReceiveAnswer().ends_with("Hello"));
    client.Send(rest);
    client.Abandon();
    EXPECT_TRUE(WaitUntil([&] { return server.Figures().closed == before.closed + 1; }, 2s))
        << rest;
  }
  TlsClient next(server.Port(), server.Client());
  next.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(next.ReceiveAnswer().ends_with("Hello"));
}

// Clients that vanish while the server still writes to them: after an answer that closes
// (its close_notify follows), amid pipelined answers, or amid one answer of many records, by a
// close or by a reset. Each ends only its own connection: a write to a peer that has gone must
// fail with EPIPE rather than raise SIGPIPE, whose default action, which this test process
// keeps as the service does, ends the whole process. Before the stream's writes said
// MSG_NOSIGNAL, SIGPIPE ended the test binary at its first or second client, in every run.
TEST(Tls, ClientsThatVanishWhileTheServerWritesEndOnlyTheirConnection) {
  TlsServer server;
  std::string pipelined;
  for (int i = 0; i < 4; ++i) pipelined += "GET / HTTP/1.1\r\n\r\n";
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
      pipelined,
      PostEcho(std::string(256 * 1024, 'x')),  // echoed in 16 records
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const std::string& request : requests) {
      for (bool reset : {false, true}) {
        SCOPED_TRACE(request.substr(0, 20) + (reset ? ", reset" : ", closed"));
        for (int round = 0; round < 10; ++round) {
          TlsClient client(server.Port(), server.Client(version));
          ASSERT_TRUE(client.Ready()) << version;
          client.Send(request);
          reset ? client.Reset() : client.Abandon();
        }
      }
    }
  }
  EXPECT_TRUE(WaitUntil([&] {
    Sums sums = server.Figures();
    return sums.closed == sums.accepted;
  })) << server.Figures().closed << " of " << server.Figures().accepted << " closed";
  TlsClient next(server.Port(), server.Client());
  next.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(next.ReceiveAnswer().ends_with("Hello"));
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Many clients that send half a ClientHello and stall: each costs the server a bounded amount
// (its SSL and the half record), no exchange, and the head's time-out ends them all.
// How many stalled clients the test may open: 10,000, or what the descriptor limit leaves room
// for (each takes two, the client's and the server's), the soft limit raised to the hard one.
std::uint64_t HalfOpenClients() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const long room = (static_cast<long>(files.rlim_cur) - 200) / 2;
  return static_cast<std::uint64_t>(std::clamp(room, 0L, 10000L));
}

TEST(Tls, ManyHalfOpenHandshakesStayBoundedAndAreCut) {
  const std::uint64_t stalled = HalfOpenClients();
  if (stalled < 10000) {
    std::printf("[note] %llu clients: the descriptor limit allows no more\n",
                static_cast<unsigned long long>(stalled));
  }
  // What one stalled handshake may cost, client socket and test bookkeeping included: OpenSSL
  // holds a read buffer for the half record, about 17 KiB.
  // ThreadSanitizer's shadow memory grows with every access: no bound holds under it.
#if defined(__SANITIZE_THREAD__)
  constexpr long kPerClientKiB = 0;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr long kPerClientKiB = 256;
#else
  constexpr long kPerClientKiB = 64;
#endif
  TlsServer server({.head_timeout = 3s});
  const std::string half = support::ClientHelloBytes().substr(0, 100);
  const long before_kib = ResidentKiB();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (std::uint64_t i = 0; i < stalled; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    clients.back()->Send(half);
  }
  ASSERT_TRUE(WaitUntil([&] { return server.Figures().accepted >= stalled; }))
      << server.Figures().accepted << " accepted";
  std::this_thread::sleep_for(200ms);  // every hello read as far as it goes
  const long grown_kib = ResidentKiB() - before_kib;
  if (kPerClientKiB != 0) {
    EXPECT_LT(grown_kib, static_cast<long>(stalled) * kPerClientKiB)
        << grown_kib / static_cast<long>(stalled) << " KiB each";
  }
  EXPECT_TRUE(WaitUntil([&] { return server.Figures().closed >= stalled; }, 20s))
      << server.Figures().closed << " closed";
  EXPECT_TRUE(WaitUntil([&] { return server.Figures().handshakes[kIncomplete] >= stalled; }))
      << server.Figures().handshakes[kIncomplete] << " incomplete, "
      << server.Figures().handshakes[kFailed] << " failed";
}

// The pair replaced, as certbot does, while clients keep making new connections: new
// handshakes get the new certificate soon, none fails; a broken pair later keeps the new one.
TEST(Tls, RenewalUnderLoadServesTheNewPairAndABrokenOneKeepsIt) {
  TlsServer server;
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::atomic<int> renewed = 0;  // handshakes that got the new certificate
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        TlsClient client(server.Port(), server.Client());
        client.Send("GET / HTTP/1.1\r\n\r\n");
        if (!client.Ready() || !client.ReceiveAnswer().ends_with("Hello")) ++failures;
        if (client.Serial() == "0202") ++renewed;
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  server.Pairs().Install("v2", {.serial = 0x202});
  EXPECT_TRUE(WaitUntil([&] { return renewed > 0; }, 10s));
  const std::uint64_t failed_reloads = server.Tls().ReloadFailures();
  server.Pairs().InstallMismatched("v3");
  EXPECT_TRUE(WaitUntil([&] { return server.Tls().ReloadFailures() == failed_reloads + 1; }));
  const int renewed_before = renewed;
  EXPECT_TRUE(WaitUntil([&] { return renewed > renewed_before + 10; }));
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.Tls().Current()->Pair().Serial(), "0202");
}

// Tickets resume a session while their key is current or the one before; two rotations
// later they are refused and the handshake is a full one.
TEST(Tls, TicketsResumeUntilTheirKeyHasRotatedTwice) {
  TlsServer server({}, {.check_every = 50ms, .rotate_tickets_every = 1500ms});
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    support::TlsSession session;
    {
      TlsClient first(server.Port(), server.Client(version));
      first.Send("GET / HTTP/1.1\r\n\r\n");
      EXPECT_TRUE(first.ReceiveAnswer().ends_with("Hello"));
      session = first.Session();
    }
    auto resumes = [&] {
      support::TlsClientOptions options = server.Client(version);
      options.resume = session;
      TlsClient again(server.Port(), options);
      return again.Ready() && again.Resumed();
    };
    const std::uint64_t generation = server.Tls().Generation();
    EXPECT_TRUE(resumes());
    ASSERT_TRUE(WaitUntil([&] { return server.Tls().Generation() == generation + 1; }));
    EXPECT_TRUE(resumes());
    ASSERT_TRUE(WaitUntil([&] { return server.Tls().Generation() == generation + 2; }));
    EXPECT_FALSE(resumes());
  }
  EXPECT_GE(server.Figures().handshakes[kResumed], 4u);
}

TEST(TlsPair, LoadsOrSaysWhichFileAndWhy) {
  support::TempDir dir;
  support::TestAuthority authority(dir.Path());
  const support::PairFiles good = authority.Write("good", {.serial = 0xABC});
  const support::PairFiles other = authority.Write("other", {});
  const support::PairFiles expired =
      authority.Write("expired", {.not_before = -48h, .not_after = -1h});
  const std::string garbage = dir.Write("garbage.pem", "not a PEM file\n");
  const std::string missing = dir.Path() + "/missing.pem";
  struct Case {
    web::TlsFiles files;
    std::string error;
  };
  const Case cases[] = {
      {{missing, good.key}, "tls cert " + missing + ": open: No such file or directory"},
      {{good.cert, missing}, "tls key " + missing + ": open: No such file or directory"},
      {{garbage, good.key}, "tls cert " + garbage + ": no certificate: PEM routines: no start line"},
      {{good.cert, garbage}, "tls key " + garbage + ": no private key: "},
      {{good.cert, other.key},
       "tls key " + other.key + ": does not match the certificate in " + good.cert +
           ": x509 certificate routines: key values mismatch"},
      {{expired.cert, expired.key}, "tls cert " + expired.cert + ": certificate has expired (on "},
  };
  for (const Case& c : cases) {
    auto loaded = web::LoadCertificatePair(c.files, std::time(nullptr));
    ASSERT_FALSE(loaded.ok()) << c.error;
    EXPECT_EQ(loaded.error().text.substr(0, c.error.size()), c.error);
  }
  auto loaded = web::LoadCertificatePair({good.cert, good.key}, std::time(nullptr));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ((*loaded)->Subject(), "CN=localhost");
  EXPECT_EQ((*loaded)->Serial(), "0ABC");
  EXPECT_EQ((*loaded)->Warning(), "");
  // A key that other users can read is served, with a warning.
  ::chmod(good.key.c_str(), 0644);
  loaded = web::LoadCertificatePair({good.cert, good.key}, std::time(nullptr));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->Warning(), "tls key " + good.key +
                                      ": other users can read it (mode 0644); make it readable "
                                      "by its owner and group only (chmod 640)");
}

// An application-data record whose bytes encrypt nothing: it fails its authentication under
// either version.
const std::string kCorruptRecord = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'Z');

// A record that does not decrypt, between requests or within one: the connection is closed
// with OpenSSL's alert, at once rather than at a time-out, counted as a TLS error, and nothing
// more is answered on it. The server goes on serving.
TEST(Tls, ACorruptedRecordAfterTheHandshakeClosesTheConnectionAndCountsIt) {
  TlsServer server;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const char* sent_before : {"", "GET / HTTP/1.1\r\nHo"}) {
      SCOPED_TRACE(std::to_string(version) + (*sent_before ? ", within a request" : ""));
      Sums before = server.Figures();
      TlsClient client(server.Port(), server.Client(version));
      client.Send("GET / HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(client.ReceiveAnswer().ends_with("Hello"));
      client.Send(sent_before);
      ASSERT_TRUE(client.SendRaw(kCorruptRecord));
      EXPECT_EQ(client.ReceiveAll(5s), "");
      EXPECT_FALSE(client.GotCloseNotify());  // an alert went instead
      ASSERT_TRUE(WaitUntil([&] { return server.Figures().closed == before.closed + 1; }, 2s));
      Sums after = server.Figures();
      EXPECT_EQ(after.tls_errors, before.tls_errors + 1);
      EXPECT_EQ(after.requests, before.requests + 1);
    }
  }
  TlsClient next(server.Port(), server.Client());
  next.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(next.ReceiveAnswer().ends_with("Hello"));
  EXPECT_EQ(server.Figures().tls_errors, 4u);
}

// Every close after the handshake sends close_notify (RFC 8446, 6.1): in answer to the
// client's own, between requests or within one, and when the server closes by itself.
TEST(Tls, EveryCloseAfterTheHandshakeSendsCloseNotify) {
  TlsServer server({.idle_timeout = 300ms});
  struct Case {
    const char* name;
    std::string sent;  // after the first answer
    bool client_closes;
  };
  const Case cases[] = {
      {"the client's close_notify after an answer", "", true},
      {"the client's close_notify within a request", "GET / HTTP/1.1\r\nHo", true},
      {"the server's idle time-out", "", false},
      {"an answer that closes", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    Sums before = server.Figures();
    TlsClient client(server.Port(), server.Client());
    client.Send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.ReceiveAnswer().ends_with("Hello")) << c.name;
    client.Send(c.sent);
    if (c.client_closes) client.SendCloseNotify();
    EXPECT_TRUE(client.WaitForClose(5s)) << c.name;
    EXPECT_TRUE(client.GotCloseNotify()) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return server.Figures().closed == before.closed + 1; }, 2s))
        << c.name;
  }
}

// A handshake has a deadline of its own, well under the head's: a client that stalls in its
// ClientHello is cut at the handshake's time-out, while one that has shaken hands waits on
// under the head's time-out and is served.
TEST(Tls, AStalledHandshakeIsCutAtItsOwnDeadline) {
  constexpr auto kDeadline = 2s;
  TlsServer server({.handshake_timeout = kDeadline, .head_timeout = 60s});
  Sums before = server.Figures();
  RawConnection stalled(server.Port());
  stalled.Send(support::ClientHelloBytes().substr(0, 100));
  TlsClient ready(server.Port(), server.Client());
  ASSERT_TRUE(ready.Ready());
  const auto start = Clock::now();
  bool closed = false;
  stalled.ReceiveAll(&closed, kDeadline + 5s);
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, kDeadline - 1s);
  EXPECT_TRUE(WaitUntil([&] {
    return server.Figures().handshakes[kIncomplete] == before.handshakes[kIncomplete] + 1;
  }));
  ready.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ready.ReceiveAnswer().ends_with("Hello"));
}

// Deployments that change the files in use one after the other, seconds apart: the pair in
// between does not load, and it is waited out with no failure counted and no line; the new pair
// serves once both files have stood still for a second. A pair that stays broken is given up
// on, once, with its count and its line, and the pair in use stays.
TEST(TlsRenewal, APairChangedFileByFileCountsNoFailureAndOneThatStaysBrokenDoes) {
  const web::TlsContext::Timing timing{
      .check_every = 50ms, .still_for = 1000ms, .broken_after = 4000ms};
  TlsServer server({}, timing);
  PairFolder& pairs = server.Pairs();
  const web::TlsFiles live = pairs.Files();
  auto serial = [&server] { return server.Tls().Current()->Pair().Serial(); };
  // One step of a deployment: what goes to the certificate, or the key, then a pause.
  struct Step {
    bool key;
    std::string from;  // a file to copy over it; empty: removed
    std::chrono::milliseconds then;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string served;  // the serial served after it
    std::string line;    // the one "keeping" line it logs, if any
  };
  const support::PairFiles first = pairs.Authority().Write("first", {.serial = 0x301});
  const support::PairFiles second = pairs.Authority().Write("second", {.serial = 0x302});
  const support::PairFiles unmatched = pairs.Authority().Write("unmatched", {.serial = 0x303});
  const Case cases[] = {
      {"the certificate, then the key 3 s later",
       {{false, first.cert, 3000ms}, {true, first.key, 0ms}}, "0301", ""},
      {"the key removed, then both written 3 s later",
       {{true, "", 3000ms}, {false, second.cert, 0ms}, {true, second.key, 0ms}}, "0302", ""},
      {"a certificate whose key never comes", {{false, unmatched.cert, 0ms}}, "0302",
       "tls: keeping the certificate in use (CN=localhost): tls key " + live.key +
           ": does not match the certificate in " + live.cert},
  };
  std::uint64_t failures = 0;
  for (const Case& c : cases) {
    const bool stays_broken = !c.line.empty();
    testing::internal::CaptureStderr();
    for (const Step& step : c.steps) {
      const std::string& to = step.key ? live.key : live.cert;
      if (step.from.empty()) {
        ::unlink(to.c_str());
      } else {
        PairFolder::CopyOver(step.from, to);
      }
      std::this_thread::sleep_for(step.then);
    }
    const auto done = Clock::now();
    if (stays_broken) {
      EXPECT_TRUE(WaitUntil([&] { return server.Tls().ReloadFailures() == failures + 1; }))
          << c.name;
      std::this_thread::sleep_for(500ms);  // looked at again meanwhile
      ++failures;
    } else {
      EXPECT_TRUE(WaitUntil([&] { return serial() == c.served; }, 5s)) << c.name;
      EXPECT_GE(Clock::now() - done, timing.still_for - 100ms) << c.name;
    }
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.Tls().ReloadFailures(), failures) << c.name;
    EXPECT_EQ(serial(), c.served) << c.name;
    const std::size_t at = lines.find("tls: keeping");
    EXPECT_EQ(at == std::string::npos, c.line.empty()) << c.name << ": " << lines;
    if (at != std::string::npos) {
      EXPECT_EQ(lines.substr(at, c.line.size()), c.line) << c.name;
      EXPECT_EQ(lines.find("tls: keeping", at + 1), std::string::npos) << c.name << ": " << lines;
    }
  }
}

// A TlsStream on an I/O thread whose loop the test runs by hand, accepted from a client on
// another thread (a TLS client's handshake blocks). No thread is bound: IoThread::Current() is
// null throughout, as it is once a thread's loop has ended.
class StreamOnHand {
 public:
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                      boost::asio::io_context::executor_type>;

  StreamOnHand()
      : authority_(dir_.Path()),
        thread_(std::make_unique<web::IoThread>()),
        acceptor_(std::in_place, thread_->Context(),
                  Acceptor::endpoint_type{boost::asio::ip::address_v4::loopback(), 0}) {
    support::PairFiles files = authority_.Write("stream", {});
    auto pair = web::LoadCertificatePair({files.cert, files.key}, std::time(nullptr));
    auto served = web::ServedContext::Make(*pair, web::TicketKeys::Rotated({}));
    served_ = *served;
  }

  web::IoThread& Thread() { return *thread_; }
  // Ends the thread, its loop and what its handlers still hold first; the port goes before.
  void EndThread() {
    acceptor_.reset();
    thread_.reset();
  }
  std::uint64_t Port() const { return acceptor_->local_endpoint().port(); }
  support::TlsClientOptions Client() const {
    return {.ca_file = authority_.CaFile(), .version = 0, .resume = nullptr};
  }

  // The stream of the next connection to the port.
  std::unique_ptr<web::TlsStream> Accept() {
    web::TlsStream::Socket socket(thread_->Context());
    acceptor_->accept(socket);
    return std::make_unique<web::TlsStream>(std::move(socket), served_, *thread_);
  }

  // A client that has shaken hands with the stream it made, on the port.
  std::unique_ptr<web::TlsStream> Shake(std::unique_ptr<TlsClient>& client) {
    std::thread connecting(
        [&] { client = std::make_unique<TlsClient>(static_cast<unsigned short>(Port()), Client()); });
    std::unique_ptr<web::TlsStream> stream = Accept();
    bool done = false;
    stream->AsyncHandshake([&done](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      done = true;
    });
    RunUntil([&] { return done; });
    connecting.join();
    EXPECT_TRUE(client->Ready());
    return stream;
  }

  // Runs the loop until `done` holds, at most `limit`; whether it held.
  template <class Done>
  bool RunUntil(Done done, Clock::duration limit = 5s) {
    for (auto end = Clock::now() + limit; !done() && Clock::now() < end;) {
      thread_->Context().restart();
      thread_->Context().run_one_for(10ms);
    }
    return done();
  }
  // Runs what is ready, waiting for nothing: what completes "at once".
  void RunReady() {
    thread_->Context().restart();
    thread_->Context().poll();
  }

  const web::ThreadMetrics& Metrics() { return thread_->Metrics(); }

 private:
  support::TempDir dir_;
  support::TestAuthority authority_;
  std::shared_ptr<const web::ServedContext> served_;
  std::unique_ptr<web::IoThread> thread_;
  std::optional<Acceptor> acceptor_;
};

// What an operation completed with, and whether it has.
struct Completion {
  bool done = false;
  boost::system::error_code ec;
  std::size_t bytes = 0;

  auto Handler() {
    return [this](boost::system::error_code got, std::size_t n = 0) {
      *this = {true, got, n};
    };
  }
};

// The handshake completes on the executor, never inside the call that asks for it: done, failed
// or cut short, and also when it was done before. Each ending is counted on the thread the
// stream was handed.
TEST(TlsStream, AsyncHandshakeCompletesOnTheExecutorWithHowItEnded) {
  const auto protocol_error =
      boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  struct Case {
    const char* name;
    std::string sent;  // by a raw client; empty: a TLS client shakes hands
    bool close_meanwhile;
    boost::system::error_code ec;
    Outcome counted;
  };
  const Case cases[] = {
      {"a client that shakes hands", "", false, {}, kFull},
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", false, protocol_error, kFailed},
      {"a stream closed in the wait", support::ClientHelloBytes().substr(0, 50), true,
       boost::asio::error::operation_aborted, kIncomplete},
  };
  for (const Case& c : cases) {
    StreamOnHand hand;
    std::unique_ptr<TlsClient> client;
    std::unique_ptr<RawConnection> raw;
    std::thread connecting([&] {
      if (!c.sent.empty()) {
        raw = std::make_unique<RawConnection>(hand.Port());
        raw->Send(c.sent);
      } else {
        client = std::make_unique<TlsClient>(static_cast<unsigned short>(hand.Port()), hand.Client());
      }
    });
    std::unique_ptr<web::TlsStream> stream = hand.Accept();
    Completion shaken;
    stream->AsyncHandshake(shaken.Handler());
    EXPECT_FALSE(shaken.done) << c.name;
    if (c.close_meanwhile) {
      hand.RunReady();
      stream->Close();
    }
    EXPECT_TRUE(hand.RunUntil([&] { return shaken.done; })) << c.name;
    connecting.join();
    EXPECT_EQ(shaken.ec, c.ec) << c.name << ": " << shaken.ec.message();
    if (!c.ec) {
      Completion again;
      stream->AsyncHandshake(again.Handler());
      EXPECT_FALSE(again.done) << c.name;
      hand.RunReady();
      EXPECT_TRUE(again.done && !again.ec) << c.name;
    }
    stream.reset();
    EXPECT_EQ(hand.Metrics().tls_handshakes[c.counted].Get(), 1u) << c.name;
  }
}

// A stream whose handshake is still under way when its thread ends (its handlers destroyed with
// the loop, no thread current) counts it as incomplete on the thread it was handed.
TEST(TlsStream, AnUnfinishedHandshakeIsCountedWhenTheLoopEndsWithIt) {
  // Read as the thread ends: after its loop and handlers, before its counters.
  struct AtTheEnd {
    const web::IoThread* thread = nullptr;
    std::uint64_t* incomplete = nullptr;
    ~AtTheEnd() {
      if (thread != nullptr) *incomplete = thread->Metrics().tls_handshakes[kIncomplete].Get();
    }
  };
  StreamOnHand hand;
  std::uint64_t incomplete = 0;
  hand.Thread().Local<AtTheEnd>() = {&hand.Thread(), &incomplete};
  RawConnection client(hand.Port());
  client.Send(support::ClientHelloBytes().substr(0, 50));
  std::shared_ptr<web::TlsStream> stream = hand.Accept();
  stream->AsyncHandshake([stream](boost::system::error_code) {});
  hand.RunReady();  // waiting for the rest of the hello, the stream held by the handler alone
  stream.reset();
  EXPECT_EQ(web::IoThread::Current(), nullptr);
  hand.EndThread();
  EXPECT_EQ(incomplete, 1u);
}

// A record that does not decrypt fails the stream: the read ends with protocol_error, counted
// once as a TLS error; then reads, writes and the wait for input fail, or come back, at once,
// without waiting for the socket, and the close sends no close_notify after OpenSSL's alert.
TEST(TlsStream, AFatalErrorFailsTheStreamAndWhatFollowsAtOnce) {
  const auto protocol_error =
      boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  StreamOnHand hand;
  std::unique_ptr<TlsClient> client;
  std::unique_ptr<web::TlsStream> stream = hand.Shake(client);
  ASSERT_TRUE(client->SendRaw(kCorruptRecord));
  char room[64];
  Completion read;
  stream->async_read_some(boost::asio::buffer(room), read.Handler());
  ASSERT_TRUE(hand.RunUntil([&] { return read.done; }));
  EXPECT_EQ(read.ec, protocol_error) << read.ec.message();
  EXPECT_EQ(hand.Metrics().tls_errors.Get(), 1u);

  Completion read_again, write;
  bool readable = false;
  stream->async_read_some(boost::asio::buffer(room), read_again.Handler());
  stream->async_write_some(boost::asio::buffer("HTTP/1.1 200 OK\r\n", 17), write.Handler());
  stream->AwaitReadable([&readable] { readable = true; });
  hand.RunReady();
  EXPECT_TRUE(read_again.done && write.done && readable);
  EXPECT_EQ(read_again.ec, protocol_error);
  EXPECT_EQ(write.ec, protocol_error);
  EXPECT_EQ(write.bytes, 0u);
  stream->Close();
  EXPECT_EQ(client->ReceiveAll(2s), "");
  EXPECT_FALSE(client->GotCloseNotify());
  EXPECT_EQ(hand.Metrics().tls_errors.Get(), 1u);
}

// Reads and writes take the whole buffer sequence, its empty buffers skipped, as Asio's own
// streams do; a read fills further buffers only from what OpenSSL holds decrypted, never
// waiting once it has bytes.
TEST(TlsStream, ReadsAndWritesTakeTheWholeBufferSequence) {
  StreamOnHand hand;
  std::unique_ptr<TlsClient> client;
  std::unique_ptr<web::TlsStream> stream = hand.Shake(client);

  const std::string pieces[] = {"", "HTTP/1.1 ", "", "200 OK\r\nContent-Length: 0\r\n\r\n"};
  std::vector<boost::asio::const_buffer> out;
  for (const std::string& piece : pieces) out.push_back(boost::asio::buffer(piece));
  Completion write;
  stream->async_write_some(out, write.Handler());
  ASSERT_TRUE(hand.RunUntil([&] { return write.done; }));
  EXPECT_FALSE(write.ec);
  EXPECT_EQ(write.bytes, pieces[1].size() + pieces[3].size());
  EXPECT_EQ(client->ReceiveAnswer(2s), pieces[1] + pieces[3]);

  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the buffers read into
    std::string got;                 // what they hold, in order
  };
  const Case cases[] = {
      {"an empty first buffer", {0, 4, 100}, "abcdef"},
      {"a record over three buffers", {2, 0, 3, 100}, "abcdef"},
      {"buffers too small for the record", {2, 3}, "abcde"},
  };
  for (const Case& c : cases) {
    client->Send("abcdef");
    std::string room(64, '.');
    std::vector<boost::asio::mutable_buffer> in;
    std::size_t at = 0;
    for (std::size_t size : c.sizes) {
      in.push_back(boost::asio::buffer(room.data() + at, size));
      at += size;
    }
    Completion read;
    stream->async_read_some(in, read.Handler());
    ASSERT_TRUE(hand.RunUntil([&] { return read.done; })) << c.name;
    EXPECT_FALSE(read.ec) << c.name;
    EXPECT_EQ(room.substr(0, read.bytes), c.got) << c.name;
    // What did not fit is read next.
    if (read.bytes < 6) {
      Completion rest;
      stream->async_read_some(boost::asio::buffer(room), rest.Handler());
      ASSERT_TRUE(hand.RunUntil([&] { return rest.done; })) << c.name;
      EXPECT_EQ(room.substr(0, rest.bytes), std::string("abcdef").substr(read.bytes)) << c.name;
    }
  }
}

}  // namespace
