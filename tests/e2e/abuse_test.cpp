// Hostile and careless clients against the real executable, over loopback. Every test leaves
// the server alive, with as many open descriptors as before it and a bounded resident size.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_client.hpp"
#include "router/line/signature.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using abuse::HttpAnswer;
using abuse::RawClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kSecret = "abuse-secret";
const std::string kSuccess = R"({"message":"success"})";
const std::string kSignFail = R"({"message":"sign verify fail"})";
const std::string kInternal = R"({"message":"internal error"})";
const std::string kNoEvents = R"({"events":[]})";

// Connections held open at once by the idle test, and the descriptors both sides need beyond
// them (listener, pipes, database, epoll, the test's own files).
constexpr int kHeldConnections = 5000;
constexpr rlim_t kDescriptorsWanted = kHeldConnections + 1024;

// The server's resident size after any test. A build without sanitizers stays well below it (see
// docs/reliability.md); AddressSanitizer's shadow memory and quarantine add several times more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kResidentBoundKiB = 512 * 1024;
#else
constexpr long kResidentBoundKiB = 96 * 1024;
#endif

std::string Sign(std::string_view body) { return *line::LineSignature(kSecret, body); }

// What /proc tells about a process.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator{}));
}

// The first number on the line of /proc/PID/`file` that starts with `key`, or -1.
long ProcNumber(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::size_t digit = line.find_first_of("0123456789", key.size());
    return digit == std::string::npos ? -1 : std::stol(line.substr(digit));
  }
  return -1;
}

long ResidentKiB(pid_t pid) { return ProcNumber(pid, "status", "VmRSS:"); }
long DescriptorLimit(pid_t pid) { return ProcNumber(pid, "limits", "Max open files"); }

// Running, and not a zombie waiting to be reaped.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
         stat[name_end + 2] != 'X';
}

// Raises this process's soft descriptor limit towards `wanted` (as far as the hard limit
// allows); a child started afterwards inherits it. Returns the soft limit in force.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

std::string GetRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: abuse\r\n\r\n";
}

// A webhook POST with `signature` as its X-Line-Signature (none when empty).
std::string WebhookRequest(const std::string& path, const std::string& body,
                           const std::string& signature) {
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: abuse\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!signature.empty()) request += "X-Line-Signature: " + signature + "\r\n";
  return request + "\r\n" + body;
}

std::string SignedWebhook(const std::string& body) {
  return WebhookRequest("/line", body, Sign(body));
}

// The same webhook with its body sent in chunks of at most `chunk` bytes.
std::string ChunkedWebhook(const std::string& body, std::size_t chunk) {
  std::string request =
      "POST /line HTTP/1.1\r\nHost: abuse\r\nTransfer-Encoding: chunked\r\n"
      "X-Line-Signature: " +
      Sign(body) + "\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::string piece = body.substr(at, chunk);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    request += size + piece + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// A JSON webhook body of exactly `size` bytes, its events empty.
std::string PaddedBody(std::size_t size) {
  const std::string open = R"({"events":[],"pad":")";
  const std::string close = R"("})";
  return open + std::string(size - open.size() - close.size(), 'p') + close;
}

// A named request for a table of cases.
struct RefusalCase {
  const char* name;
  std::string request;
};

// The answer's status, body and the server's close, in one comparable form.
struct Outcome {
  int status = 0;
  std::string body;
  bool closed = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.status << " " << outcome.body << (outcome.closed ? " (closed)" : "");
}

class AbuseE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    descriptor_limit_ = RaiseDescriptorLimit(kDescriptorsWanted);
    dir_ = std::make_unique<support::TempDir>();
    dir_->Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, kSecret));
    server_ =
        std::make_unique<support::ChildProcess>(support::kCardbotBin, std::vector<std::string>{},
                                                support::ProcessOptions{.workDir = dir_->Path()});
    std::optional<std::string> listening = server_->WaitForLine(
        support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
    if (!listening) {
      server_.reset();
      return;
    }
    port_ = static_cast<unsigned short>(std::stoi(listening->substr(listening->rfind(':') + 1)));
    // Warm up what the first requests set up lazily, then take the baseline: connections go
    // round-robin to the I/O threads (one per core), each of which makes its event loop's
    // descriptors on its first connection.
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      Exchange(GetRequest("/"));
    }
    Exchange(SignedWebhook(R"({"events":[{"type":"message"}]})"));
    baseline_fds_ = SettledDescriptors(-1, seconds(2));
    std::printf("[figures] server pid %d: %d descriptors at rest, limit %ld, %ld KiB resident\n",
                server_->Pid(), baseline_fds_, DescriptorLimit(server_->Pid()),
                ResidentKiB(server_->Pid()));
  }

  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      std::printf("[figures] peak resident size after a test: %ld KiB\n", peak_resident_kib_);
    }
    server_.reset();  // kills and reaps the child
    dir_.reset();
  }

  void SetUp() override { ASSERT_NE(server_, nullptr) << "cardbot did not start serving"; }

  // After every test: alive, answering, descriptors back to the baseline, memory bounded.
  void TearDown() override {
    if (server_ == nullptr) return;
    pid_t pid = server_->Pid();
    ASSERT_TRUE(Running(pid)) << "the server died";
    EXPECT_EQ(Exchange(GetRequest("/")), (Outcome{200, "Hello", false}));
    int fds = SettledDescriptors(baseline_fds_, seconds(3));
    EXPECT_EQ(fds, baseline_fds_) << "descriptors leaked or not yet closed";
    long resident = ResidentKiB(pid);
    EXPECT_LT(resident, kResidentBoundKiB);
    peak_resident_kib_ = std::max(peak_resident_kib_, resident);
    std::printf("[figures] after %s: %d descriptors, %ld KiB resident\n",
                testing::UnitTest::GetInstance()->current_test_info()->name(), fds, resident);
  }

  // Sends `request` on a new connection and reads one answer, then whether the server closes.
  static Outcome Exchange(const std::string& request) {
    RawClient client(port_);
    client.Send(request);
    return Read(client);
  }

  // The next answer on `client`, and whether the server then closes (when the answer says so,
  // it must close at once; otherwise it must keep the connection).
  static Outcome Read(RawClient& client) {
    std::optional<HttpAnswer> answer = client.ReadAnswer();
    if (!answer) return Outcome{};
    bool closes = answer->SaysClose() && client.WaitForClose(seconds(5));
    return Outcome{answer->status, answer->body, closes};
  }

  // The server's descriptor count once it equals `target` (or, for -1, once two readings 100 ms
  // apart agree), or the last reading when `timeout` passes first.
  static int SettledDescriptors(int target, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    int last = OpenDescriptors(server_->Pid());
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
      int now = OpenDescriptors(server_->Pid());
      if (target >= 0 ? now == target : now == last) return now;
      last = now;
    }
    return last;
  }

  // Standard output up to an access-log line for GET "/?marker=`name`", which the server
  // writes after everything sent before it on other connections has been answered.
  static std::string StdoutThrough(const std::string& name) {
    Exchange(GetRequest("/?marker=" + name));
    server_->WaitForLine(support::Stream::kStdout, "marker=" + name, seconds(10));
    return server_->Output(support::Stream::kStdout);
  }

  // Sends `request` and expects the engine's refusal with `status`, the connection closed, and
  // nothing after the refusal (no answer to a smuggled request).
  static void ExpectRefusal(const std::string& name, const std::string& request, int status) {
    RawClient client(port_);
    ASSERT_TRUE(client.Connected()) << name;
    client.Send(request);
    std::optional<HttpAnswer> answer = client.ReadAnswer();
    ASSERT_TRUE(answer.has_value()) << name << ": no answer";
    EXPECT_EQ(answer->status, status) << name << "\n" << answer->head;
    EXPECT_TRUE(answer->SaysClose()) << name << "\n" << answer->head;
    EXPECT_TRUE(client.WaitForClose(seconds(5))) << name << ": still open";
    EXPECT_EQ(client.Pending(), "") << name << ": more after the refusal";
  }

  static void ExpectRefusals(const std::vector<RefusalCase>& cases, int status) {
    for (const RefusalCase& c : cases) ExpectRefusal(c.name, c.request, status);
  }

  static inline std::unique_ptr<support::TempDir> dir_;
  static inline std::unique_ptr<support::ChildProcess> server_;
  static inline unsigned short port_ = 0;
  static inline int baseline_fds_ = 0;
  static inline rlim_t descriptor_limit_ = 0;
  static inline long peak_resident_kib_ = 0;
};

TEST_F(AbuseE2E, OversizedHeadsAre431AndClosed) {
  const std::string big(64 * 1024, 'h');
  std::string many_fields = "GET / HTTP/1.1\r\nHost: abuse\r\n";
  for (int i = 0; i < 3000; ++i) many_fields += "X-Field-" + std::to_string(i) + ": 0123456789\r\n";
  ExpectRefusals(
      {
          {"OneLongField", "GET / HTTP/1.1\r\nHost: abuse\r\nX-Big: " + big + "\r\n\r\n"},
          {"ManyFields", many_fields + "\r\n"},
          {"LongTarget", "GET /" + big + " HTTP/1.1\r\nHost: abuse\r\n\r\n"},
          {"LongWebhookSignature", WebhookRequest("/line", kNoEvents, std::string(70 * 1024, 's'))},
      },
      431);
  // A head just under the limit is served.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nX-Big: " + std::string(60 * 1024, 'h') + "\r\n\r\n"),
            (Outcome{200, "Hello", false}));
}

TEST_F(AbuseE2E, OversizedWebhookBodiesAre413BeforeAnyHandler) {
  const std::size_t limit = 1024 * 1024;
  const std::string over = std::to_string(limit + 1);
  const std::string before = server_->Output(support::Stream::kStdout);
  ExpectRefusals(
      {
          {"LengthOverWithBody", SignedWebhook(PaddedBody(limit + 1))},
          {"LengthFarOverWithoutBody",
           "POST /line HTTP/1.1\r\nHost: abuse\r\nContent-Length: 1000000000000\r\n\r\n"},
          {"LengthOverBehindExpect", "POST /line/ HTTP/1.1\r\nHost: abuse\r\nExpect: 100-continue" +
                                         std::string("\r\nContent-Length: ") + over + "\r\n\r\n"},
          {"OneChunkTooLarge",
           "POST /line HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\nabc"},
          {"ChunksAddingUpTooMuch", ChunkedWebhook(PaddedBody(limit + 1), 64 * 1024)},
      },
      413);

  // Behind Expect with chunks the size shows only as they come: 100 Continue, then 413.
  RawClient client(port_);
  client.Send(
      "POST /line HTTP/1.1\r\nHost: abuse\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(Read(client), (Outcome{100, "", false}));
  std::string chunks = ChunkedWebhook(PaddedBody(limit + 1), 256 * 1024);
  client.Send(chunks.substr(chunks.find("\r\n\r\n") + 4));
  Outcome refused = Read(client);
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(refused.closed);

  // No handler ran: the access log, which wraps every route, has no line for any of them.
  std::string log = StdoutThrough("after-413");
  EXPECT_EQ(log.find("/line", before.size()), std::string::npos) << log.substr(before.size());

  // At the limit, the body reaches the handlers, plain or chunked.
  EXPECT_EQ(Exchange(SignedWebhook(PaddedBody(limit))), (Outcome{200, kSuccess, false}));
  EXPECT_EQ(Exchange(ChunkedWebhook(PaddedBody(limit), 100'000)), (Outcome{200, kSuccess, false}));
}

TEST_F(AbuseE2E, MalformedRequestLinesAre400AndClosed) {
  ExpectRefusals(
      {
          {"NoTarget", "GET\r\n\r\n"},
          {"NoVersion", "GET /\r\n\r\n"},
          {"VersionTwo", "GET / HTTP/2.0\r\n\r\n"},
          {"VersionOneTwo", "GET / HTTP/1.2\r\n\r\n"},
          {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
          {"ExtraWord", "GET / HTTP/1.1 extra\r\n\r\n"},
          {"DoubleBlank", "GET  / HTTP/1.1\r\n\r\n"},
          {"BareLineFeeds", "GET / HTTP/1.1\n\n"},
          {"ControlInTarget", "GET /a\x01z HTTP/1.1\r\n\r\n"},
          {"BadPercent", "POST /line%zz HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
          {"MethodNotAToken", "G(T / HTTP/1.1\r\n\r\n"},
          {"BinaryGarbage", std::string(1, '\0') + "\xff\x10\x80 / HTTP/1.1\r\n\r\n"},
          {"FieldWithoutColon", "GET / HTTP/1.1\r\nNo-Colon\r\n\r\n"},
          {"BlankInFieldName", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n"},
          {"NulInFieldValue", "GET / HTTP/1.1\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n"},
          {"BadChunkSize",
           "POST /line HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nab\r\n0\r\n\r\n"},
      },
      400);
}

TEST_F(AbuseE2E, SmugglingFramingsAre400AndClosed) {
  // Each head is followed by bytes that a server reading the framing the other way would take
  // for a second request; it must never be answered.
  const std::string smuggled = "0\r\n\r\nGET /?marker=smuggled HTTP/1.1\r\nHost: abuse\r\n\r\n";
  auto post = [&](const std::string& fields) {
    return "POST /line HTTP/1.1\r\nHost: abuse\r\n" + fields + "\r\n" + smuggled;
  };
  ExpectRefusals(
      {
          {"LengthAndChunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n")},
          {"ChunkedAndLength", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n")},
          {"TwoLengths", post("Content-Length: 5\r\nContent-Length: 50\r\n")},
          {"LengthList", post("Content-Length: 5, 50\r\n")},
          {"LengthNotANumber", post("Content-Length: +5\r\n")},
          {"FoldedLength", post("Content-Length: 5\r\n 0\r\n")},
          {"FoldedField", "GET / HTTP/1.1\r\nHost: abuse\r\nX-A: a\r\n\tb\r\n\r\n"},
          {"Gzip", post("Transfer-Encoding: gzip\r\n")},
          {"GzipThenChunked", post("Transfer-Encoding: gzip, chunked\r\n")},
          {"ChunkedThenIdentity", post("Transfer-Encoding: chunked, identity\r\n")},
          {"ChunkedTwice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n")},
          {"ChunkedMisspelt", post("Transfer-Encoding: chunk\r\n")},
          {"ChunkedOnHttp10",
           "POST /line HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled},
      },
      400);
  std::string log = StdoutThrough("after-smuggling");
  EXPECT_EQ(log.find("marker=smuggled"), std::string::npos);
}

TEST_F(AbuseE2E, ThousandsOfIdleConnectionsLeaveRoomForMore) {
  if (descriptor_limit_ < kDescriptorsWanted ||
      DescriptorLimit(server_->Pid()) < static_cast<long>(kDescriptorsWanted)) {
    GTEST_SKIP() << "the descriptor limit (" << descriptor_limit_ << ") is below "
                 << kDescriptorsWanted;
  }
  auto started = Clock::now();
  std::vector<RawClient> held;
  held.reserve(kHeldConnections);
  for (int i = 0; i < kHeldConnections; ++i) {
    held.emplace_back(port_);
    ASSERT_TRUE(held.back().Connected()) << "connection " << i;
    // Every other one stalls inside a request head; the rest never say a word.
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back().Send("GET / HTTP/1.1\r\nHost: idle\r\n"));
    }
  }
  int holding = SettledDescriptors(baseline_fds_ + kHeldConnections, seconds(20));
  EXPECT_EQ(holding, baseline_fds_ + kHeldConnections);
  double opened_s = std::chrono::duration<double>(Clock::now() - started).count();

  // A newcomer is answered at once, and so are held connections that finally speak.
  auto asked = Clock::now();
  EXPECT_EQ(Exchange(GetRequest("/")), (Outcome{200, "Hello", false}));
  double answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  for (int i : {1, kHeldConnections / 2 + 1, kHeldConnections - 1}) {
    held[i].Send("\r\n");
    EXPECT_EQ(Read(held[i]), (Outcome{200, "Hello", false})) << i;
  }
  for (int i : {0, kHeldConnections / 2, kHeldConnections - 2}) {
    held[i].Send(SignedWebhook(kNoEvents));
    EXPECT_EQ(Read(held[i]), (Outcome{200, kSuccess, false})) << i;
  }
  long resident = ResidentKiB(server_->Pid());
  EXPECT_LT(resident, kResidentBoundKiB);
  std::printf(
      "[figures] %d idle connections: %d server descriptors, %ld KiB resident, opened in %.2f s, "
      "a newcomer answered in %.1f ms\n",
      kHeldConnections, holding, resident, opened_s, answer_ms);
  held.clear();  // TearDown sees the descriptors return
}

TEST_F(AbuseE2E, OneByteAtATimeGetsTheRightAnswers) {
  const std::string events = R"({"events":[{"type":"message","replyToken":"r"}]})";
  struct Case {
    const char* name;
    std::string request;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"Get", GetRequest("/"), {200, "Hello", false}},
      {"SignedWebhook", SignedWebhook(events), {200, kSuccess, false}},
      {"ChunkedWebhook", ChunkedWebhook(events, 7), {200, kSuccess, false}},
      {"WrongSignature",
       WebhookRequest("/line/", events, Sign(kNoEvents)),
       {403, kSignFail, false}},
      {"NotJson", SignedWebhook("{\"events\":"), {500, kInternal, false}},
  };
  // All on one kept-alive connection, so that a byte left over from one request would spoil
  // the next.
  RawClient client(port_);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.SendByteByByte(c.request, std::chrono::microseconds(100))) << c.name;
    EXPECT_EQ(Read(client), c.expected) << c.name;
  }
}

TEST_F(AbuseE2E, ClientsThatVanishLeaveTheServerHealthy) {
  const std::string body = R"({"events":[{"type":"message"}]})";
  std::string get_burst;
  for (int i = 0; i < 2000; ++i) get_burst += GetRequest("/?burst=" + std::to_string(i));
  std::string webhook_burst;
  for (int i = 0; i < 300; ++i) webhook_burst += SignedWebhook(body);
  const std::string head = SignedWebhook(body).substr(0, SignedWebhook(body).find("\r\n\r\n"));
  const std::vector<RefusalCase> vanishing = {
      {"MidHead", head.substr(0, head.size() / 2)},
      {"MidBody", WebhookRequest("/line", PaddedBody(100'000), "x").substr(0, 50'000)},
      {"MidChunk", ChunkedWebhook(PaddedBody(100'000), 30'000).substr(0, 40'000)},
      {"MidGetAnswers", get_burst},
      {"MidWebhookAnswers", webhook_burst},
  };
  int connections = 0;
  for (const RefusalCase& c : vanishing) {
    for (int round = 0; round < 20; ++round, ++connections) {
      RawClient client(port_);
      ASSERT_TRUE(client.Send(c.request)) << c.name;
      // Half go with an orderly close, half with a reset; some read the first answer first.
      if (round % 4 == 3) client.ReadAnswer(milliseconds(200));
      if (round % 2 == 0) {
        client.Close();
      } else {
        client.Reset();
      }
    }
  }
  std::printf("[figures] %d connections dropped mid-request or mid-answer\n", connections);
}

// One request of the load test: what to send and the one right answer.
struct Shot {
  std::string request;
  int status;
  const std::string* body;
};

// Request `i` of the load: 60 % rightly signed, 35 % wrongly or not signed, 5 % signed but
// not a webhook body.
Shot LoadShot(std::size_t i) {
  const std::string path = i % 2 == 0 ? "/line" : "/line/";
  const std::string body =
      i % 3 == 0 ? kNoEvents
                 : R"({"events":[{"type":"message","timestamp":)" + std::to_string(i) + "}]}";
  std::size_t kind = i % 100;
  if (kind < 60) return {WebhookRequest(path, body, Sign(body)), 200, &kSuccess};
  if (kind < 70) return {WebhookRequest(path, body, Sign(body + " ")), 403, &kSignFail};
  if (kind < 80) return {WebhookRequest(path, body, ""), 403, &kSignFail};
  if (kind < 95) {
    std::string forged = Sign(body);
    forged[i % 43] ^= 1;  // one bit off, the padding kept
    return {WebhookRequest(path, body, forged), 403, &kSignFail};
  }
  std::string broken = body.substr(0, body.size() - 2);
  return {WebhookRequest(path, broken, Sign(broken)), 500, &kInternal};
}

struct LoadTally {
  std::size_t sent = 0;
  std::size_t right = 0;
  std::vector<std::string> wrong;  // the first few
};

// Sends the requests i = first, first + step, ... below `count` over one kept-alive connection
// until `deadline`, checking every answer.
LoadTally RunLoadConnection(unsigned short port, std::size_t first, std::size_t step,
                            std::size_t count, Clock::time_point deadline) {
  LoadTally tally;
  RawClient client(port);
  for (std::size_t i = first; i < count && Clock::now() < deadline; i += step) {
    Shot shot = LoadShot(i);
    ++tally.sent;
    std::optional<HttpAnswer> answer;
    if (client.Send(shot.request)) answer = client.ReadAnswer();
    if (answer && answer->status == shot.status && answer->body == *shot.body &&
        !answer->SaysClose()) {
      ++tally.right;
      continue;
    }
    if (tally.wrong.size() < 3) {
      tally.wrong.push_back("request " + std::to_string(i) + ": " +
                            (answer ? answer->head + "\r\n\r\n" + answer->body : "no answer"));
    }
    if (!answer) break;  // the connection is gone
  }
  return tally;
}

TEST_F(AbuseE2E, HundredThousandWebhooksGetExactlyTheirAnswers) {
  constexpr std::size_t kRequests = 100'000;
  constexpr std::size_t kConnections = 64;
  const std::size_t log_before = server_->Output(support::Stream::kStdout).size();
  auto started = Clock::now();
  auto deadline = started + seconds(120);
  std::vector<LoadTally> tallies(kConnections);
  {
    std::vector<std::jthread> threads;
    for (std::size_t c = 0; c < kConnections; ++c) {
      threads.emplace_back(
          [&, c] { tallies[c] = RunLoadConnection(port_, c, kConnections, kRequests, deadline); });
    }
  }
  double elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  std::size_t sent = 0, right = 0;
  for (const LoadTally& tally : tallies) {
    sent += tally.sent;
    right += tally.right;
    for (const std::string& wrong : tally.wrong) ADD_FAILURE() << wrong;
  }
  EXPECT_EQ(sent, kRequests) << "not all sent within 120 s";
  EXPECT_EQ(right, kRequests);

  // The chain ran once per request: one access-log line each.
  std::string log = StdoutThrough("after-load");
  std::size_t logged = 0;
  for (std::size_t at = log.find(" /line", log_before); at != std::string::npos;
       at = log.find(" /line", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, kRequests);
  std::printf(
      "[figures] %zu webhook requests over %zu connections: %zu right, %.1f s, %.0f requests/s, "
      "%ld KiB resident\n",
      sent, kConnections, right, elapsed_s, static_cast<double>(sent) / elapsed_s,
      ResidentKiB(server_->Pid()));
}

// CPU time the process has used so far (user and system), in clock ticks; -1 when unreadable.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  long ticks = 0;
  // After the name: state is the first field, utime the twelfth and stime the thirteenth.
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i >= 11) ticks += std::stol(field);
  }
  return ticks;
}

// The service started by `prlimit --nofile=SOFT:HARD`, as a shell or a unit with those limits
// starts it; on a database of its own.
class OpenFilesE2E : public testing::Test {
 protected:
  void SetUp() override {
    // The test holds as many connections as the server, plus its own files.
    if (RaiseDescriptorLimit(2048) < 2048) GTEST_SKIP() << "this process cannot open 2048 files";
  }

  void Start(rlim_t soft, rlim_t hard) {
    dir_.Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, kSecret));
    server_ = std::make_unique<support::ChildProcess>(
        "/usr/bin/prlimit",
        std::vector<std::string>{"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                 support::kCardbotBin},
        support::ProcessOptions{.workDir = dir_.Path()});
    std::optional<std::string> listening = server_->WaitForLine(
        support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
    ASSERT_TRUE(listening) << server_->Output(support::Stream::kStderr);
    port_ = static_cast<unsigned short>(std::stoi(listening->substr(listening->rfind(':') + 1)));
  }

  // The server's open descriptors once they reach `count`, or after 10 s of waiting for them.
  int DescriptorsReaching(int count) {
    int open = OpenDescriptors(server_->Pid());
    for (Clock::time_point end = Clock::now() + seconds(10); open < count && Clock::now() < end;) {
      std::this_thread::sleep_for(milliseconds(10));
      open = OpenDescriptors(server_->Pid());
    }
    return open;
  }

  std::vector<RawClient> Hold(int count) {
    std::vector<RawClient> held;
    for (int i = 0; i < count; ++i) {
      held.emplace_back(port_);
      EXPECT_TRUE(held.back().Connected()) << "connection " << i;
    }
    return held;
  }

  support::TempDir dir_;
  std::unique_ptr<support::ChildProcess> server_;
  unsigned short port_ = 0;
};

// A soft limit of 256 would hold about 200 connections; the service lifts it to the hard limit.
TEST_F(OpenFilesE2E, ASoftLimitOf256IsRaisedToTheHardLimit) {
  ASSERT_NO_FATAL_FAILURE(Start(256, 4096));
  EXPECT_EQ(DescriptorLimit(server_->Pid()), 4096);

  std::vector<RawClient> held = Hold(1000);
  ASSERT_GE(DescriptorsReaching(1000), 1000) << "the server did not take 1,000 connections";
  std::printf(
      "[figures] soft limit 256, hard 4096: limit %ld in force, %d descriptors, %ld KiB "
      "resident with 1,000 idle connections\n",
      DescriptorLimit(server_->Pid()), OpenDescriptors(server_->Pid()),
      ResidentKiB(server_->Pid()));
  RawClient newcomer(port_);
  ASSERT_TRUE(newcomer.Send(GetRequest("/")));
  EXPECT_EQ(newcomer.ReadAnswer().value_or(HttpAnswer{}).body, "Hello");
  // Every held connection is the server's, and answered when it speaks.
  for (RawClient& client : held) client.Send(GetRequest("/"));
  int answered = 0;
  for (RawClient& client : held)
    answered += client.ReadAnswer().value_or(HttpAnswer{}).status == 200;
  EXPECT_EQ(answered, 1000);
}

// At the hard limit the service neither fails nor spins: new connections wait in the listen
// queue and are served once held ones close.
TEST_F(OpenFilesE2E, AtTheLimitNewConnectionsWaitAndAreServedOnceOthersClose) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to probe memory in its vptr check: with no descriptor
  // left it reports every object it cannot probe as invalid and stops the process.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the limit";
#endif
  ASSERT_NO_FATAL_FAILURE(Start(256, 256));
  std::vector<RawClient> held = Hold(400);
  ASSERT_EQ(DescriptorsReaching(256), 256);

  const long ticks_before = CpuTicks(server_->Pid());
  RawClient newcomer(port_);
  ASSERT_TRUE(newcomer.Send(GetRequest("/")));
  EXPECT_FALSE(newcomer.ReadAnswer(milliseconds(1000))) << "answered beyond the limit";
  const long ticks_spent = CpuTicks(server_->Pid()) - ticks_before;
  // A loop retrying accept without pause would burn the whole second (100 ticks or more).
  EXPECT_LT(ticks_spent, 25) << "CPU ticks in 1 s at the limit";
  std::printf("[figures] at the limit: %ld CPU ticks in 1 s\n", ticks_spent);

  for (RawClient& client : held) client.Close();
  const Clock::time_point closed = Clock::now();
  EXPECT_EQ(newcomer.ReadAnswer(seconds(15)).value_or(HttpAnswer{}).body, "Hello");
  std::printf(
      "[figures] at the limit: the waiting newcomer answered %lld ms after the others "
      "closed\n",
      static_cast<long long>(
          std::chrono::duration_cast<milliseconds>(Clock::now() - closed).count()));
  EXPECT_TRUE(Running(server_->Pid())) << server_->Output(support::Stream::kStderr);
}

}  // namespace
