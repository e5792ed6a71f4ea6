// Raw bytes in, exact bytes out, over loopback against the in-process server.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "e2e/raw_client.hpp"
#include "support/background_server.hpp"
#include "support/test_client.hpp"
#include "support/test_routes.hpp"
#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/recovery.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::MaskDate;
using webtest::RawConnection;

std::string Ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Refusal(int status, std::string_view reason) {
  std::string body = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: DATE\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kBadRequest = Refusal(400, "Bad Request");

std::string PostEcho(std::string_view body) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// One server for the whole suite, with production limits and time-outs.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new web::Engine();
    webtest::AddTestRoutes(*engine_);
    web::ServerSettings settings;
    settings.threads = 2;
    auto server = support::BackgroundServer::Start(*engine_, settings);
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete engine_;
  }

  static unsigned short Port() { return server_->Port(); }

  // Sends `request` on a fresh connection and returns all it gets until the server closes.
  static std::string Exchange(std::string_view request, bool* closed) {
    RawConnection client(Port());
    client.Send(request);
    return MaskDate(client.ReceiveAll(closed));
  }

  // Expects `request` to get the engine's own `answer`, then the close.
  static void ExpectRefusal(std::string_view request, const std::string& answer) {
    bool closed = false;
    EXPECT_EQ(Exchange(request, &closed), answer) << request.substr(0, 80);
    EXPECT_TRUE(closed) << request.substr(0, 80);
  }

  static web::Engine* engine_;
  static support::BackgroundServer* server_;
};
web::Engine* HttpTest::engine_ = nullptr;
support::BackgroundServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, KeepAliveServesRequestsInTurn) {
  RawConnection client(Port());
  client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("Hello"));
  client.Send(PostEcho("second"));
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("second"));
  // A chain that writes nothing: its status, an empty body.
  client.Send("GET /accepted HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()),
            "HTTP/1.1 202 Accepted\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  // HEAD: the not-found answer's length, without its body.
  client.Send("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer(/*head_only=*/true)),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: DATE\r\n"
            "Content-Length: 18\r\n\r\n");
  // The peer's address, IPv4 written plainly.
  client.Send("GET /client HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("127.0.0.1"));
  EXPECT_FALSE(client.Closed());
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection client(Port());
  client.Send(PostEcho("first") + "GET / HTTP/1.1\r\n\r\n" + PostEcho("third"));
  std::string expected = Ok("first") + Ok("Hello") + Ok("third");
  const std::size_t kDateGrowth = 29 - 4;  // a real Date value against "DATE"
  EXPECT_EQ(MaskDate(client.Receive(expected.size() + 3 * kDateGrowth)), expected);
}

TEST_F(HttpTest, ClosesWhenTheClientAsks) {
  struct Case {
    const char* request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nHello"},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nHello"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    EXPECT_EQ(Exchange(c.request, &closed), c.answer);
    EXPECT_TRUE(closed) << c.request;
  }
}

TEST_F(HttpTest, Http10KeepAliveStaysOpen) {
  RawConnection client(Port());
  for (int i = 0; i < 2; ++i) {
    client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReceiveAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 5\r\n"
              "Connection: keep-alive\r\n\r\nHello");
  }
}

TEST_F(HttpTest, ChunkedBodyIsJoined) {
  RawConnection client(Port());
  client.Send(
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nHello\r\n6;x=y\r\n World\r\n0\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("Hello World"));
}

TEST_F(HttpTest, ExpectContinueGetsContinueThenTheAnswer) {
  RawConnection client(Port());
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.Receive(web::kContinue.size()), web::kContinue);
  client.Send("Hello");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("Hello"));
}

TEST_F(HttpTest, SplitAtEveryByteGivesTheSameAnswer) {
  const std::string request =
      "POST /echo?q=1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  RawConnection client(Port());
  for (char byte : request) {
    client.Send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("abcde"));
}

TEST_F(HttpTest, SmugglingFramingsAreRefusedAndClosed) {
  const char* heads[] = {
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Folded: a\r\n b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\n\tfolded\r\n\r\n",
  };
  for (const char* head : heads) ExpectRefusal(std::string(head) + "0\r\n\r\nHello", kBadRequest);
}

TEST_F(HttpTest, SoundRepeatedLengthIsServed) {
  RawConnection client(Port());
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nHello");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("Hello"));
}

TEST_F(HttpTest, MalformedRequestsAre400AndClosed) {
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.2\r\n\r\n",
      "GET /%zz HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo-Colon\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
  };
  for (const char* request : requests) ExpectRefusal(request, kBadRequest);
}

TEST_F(HttpTest, OversizeBodiesAre413BeforeAnyHandler) {
  const std::string too_long = std::to_string(1024 * 1024 + 1);
  const std::string requests[] = {
      "POST /length HTTP/1.1\r\nContent-Length: " + too_long + "\r\n\r\nabc",
      // Announced with Expect: 413 in place of 100 Continue.
      "POST /length HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + too_long + "\r\n\r\n",
      // Chunked: one chunk too large, or chunks that add up to too much.
      "POST /length HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\nabc",
      "POST /length HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
          std::string(0x80000, 'a') + "\r\n80000\r\n" + std::string(0x80000, 'b') + "\r\n1\r\nc",
  };
  for (const std::string& request : requests) {
    ExpectRefusal(request, Refusal(413, "Payload Too Large"));
  }
}

TEST_F(HttpTest, BodyAtTheLimitIsServed) {
  RawConnection client(Port());
  client.Send("POST /length HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
              std::string(1024 * 1024, 'x'));
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("1048576"));
}

TEST_F(HttpTest, OversizeHeadIs431) {
  ExpectRefusal("GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
                Refusal(431, "Request Header Fields Too Large"));
}

TEST_F(HttpTest, AFailingHandlerGets500AndTheConnectionGoesOn) {
  RawConnection client(Port());
  client.Send("GET /boom HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()),
            "HTTP/1.1 500 Internal Server Error\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("Hello"));
}

// The test routes on one I/O thread, with the time-outs a test shortens.
class TimeoutServer {
 public:
  explicit TimeoutServer(web::ServerSettings settings) {
    webtest::AddTestRoutes(engine_);
    settings.threads = 1;
    auto server = support::BackgroundServer::Start(engine_, settings);
    if (!server.ok()) throw std::runtime_error(server.error().text);
    server_ = std::move(*server);
  }
  unsigned short Port() const { return server_->Port(); }

 private:
  web::Engine engine_;
  std::unique_ptr<support::BackgroundServer> server_;
};

TEST(HttpTimeouts, SilentConnectionsAreClosedWithoutAnAnswer) {
  TimeoutServer server({.head_timeout = 300ms, .body_timeout = 300ms, .idle_timeout = 300ms});

  struct Case {
    const char* name;
    std::string sent;     // before the silence
    std::string answers;  // what comes back before the close
  };
  const Case cases[] = {
      {"idle after an answer", "GET / HTTP/1.1\r\n\r\n", Ok("Hello")},
      {"nothing sent", "", ""},
      {"part of a head", "GET / HTTP/1.1\r\nHo", ""},
      {"part of a body", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  for (const Case& c : cases) {
    RawConnection client(server.Port());
    client.Send(c.sent);
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MaskDate(client.ReceiveAll(&closed)), c.answers) << c.name;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << c.name;
  }
}

TEST(HttpTimeouts, BodyDeadlineRunsFromTheLastRead) {
  TimeoutServer server({.body_timeout = 400ms});
  RawConnection client(server.Port());
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
  // Longer in all than one body time-out, never that long between two reads.
  for (char byte : std::string("abcd")) {
    std::this_thread::sleep_for(150ms);
    client.Send(std::string_view(&byte, 1));
  }
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("abcd"));
}

// On a kept-alive connection the idle wait ends the connection, and the next head's time runs
// from its first byte, not from the end of the answer before it: a head that comes late in the
// idle wait still has its whole time. Both after one request, when the connection waits
// without its buffers, and after requests in quick succession, when it waits with them.
TEST(HttpTimeouts, IdleWaitThenTheNextHeadsTimeFromItsFirstByte) {
  TimeoutServer server({.head_timeout = 500ms, .idle_timeout = 500ms});
  for (int requests_before : {1, 3}) {
    SCOPED_TRACE(requests_before);
    RawConnection late(server.Port());
    RawConnection silent(server.Port());
    for (RawConnection* client : {&late, &silent}) {
      for (int i = 0; i < requests_before; ++i) {
        client->Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(MaskDate(client->ReceiveAnswer()), Ok("Hello"));
      }
    }
    auto idle_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(350ms);
    late.Send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(350ms);  // past the idle wait's end, within the head's time
    late.Send("\r\n");
    EXPECT_EQ(MaskDate(late.ReceiveAnswer()), Ok("Hello"));
    EXPECT_FALSE(late.Closed());
    bool closed = false;
    EXPECT_EQ(silent.ReceiveAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 450ms);
  }
}

// A client that asks for an answer and never reads it loses the connection after the write
// time-out instead of holding it for ever.
TEST(HttpTimeouts, AClientThatDoesNotReadIsDroppedAfterTheWriteTimeout) {
  constexpr std::size_t kBig = 64 * 1024 * 1024;  // far more than the socket buffers hold
  web::Engine engine;
  engine.GET("/big", {[](web::Context& c) { c.Data(200, "text/plain", std::string(kBig, 'x')); }});
  web::ServerSettings settings;
  settings.threads = 1;
  settings.write_timeout = 300ms;
  auto server = support::BackgroundServer::Start(engine, settings);
  ASSERT_TRUE(server.ok()) << server.error().text;
  RawConnection client((*server)->Port());
  client.Send("GET /big HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(800ms);
  bool closed = false;
  std::string got = client.ReceiveAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), kBig);
}

TEST(HttpBounds, AtTheConnectionLimitOneMoreIsClosedUnanswered) {
  TimeoutServer server({.connection_limit = 2});
  auto first = std::make_unique<RawConnection>(server.Port());
  RawConnection second(server.Port());
  for (RawConnection* open : {first.get(), &second}) {
    open->Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(open->Receive(Ok("Hello").size())), Ok("Hello"));
  }

  RawConnection third(server.Port());
  third.Send("GET / HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(third.ReceiveAll(&closed), "");
  EXPECT_TRUE(closed);
  // Once one closes, there is room again.
  first.reset();
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (answer.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    RawConnection next(server.Port());
    next.Send("GET / HTTP/1.1\r\n\r\n");
    answer = MaskDate(next.Receive(Ok("Hello").size(), 1s));
  }
  EXPECT_EQ(answer, Ok("Hello"));
}

// Where the bound makes room, a new connection ends the one that has waited longest for a
// request of which nothing came, and is served; one that is reading a request is kept.
TEST(HttpBounds, AtTheConnectionLimitTheLongestWaitingMakesRoom) {
  TimeoutServer server({.connection_limit = 3, .evict_idle_at_limit = true});
  RawConnection reading(server.Port());
  reading.Send("GET / HTTP/1.1\r\n");
  RawConnection oldest(server.Port());
  std::this_thread::sleep_for(50ms);
  RawConnection answered(server.Port());
  answered.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(answered.Receive(Ok("Hello").size())), Ok("Hello"));

  for (int probe = 0; probe < 2; ++probe) {
    RawConnection next(server.Port());
    next.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(next.Receive(Ok("Hello").size(), 2s)), Ok("Hello")) << probe;
  }
  bool closed = false;
  EXPECT_EQ(oldest.ReceiveAll(&closed), "");
  EXPECT_TRUE(closed);
  reading.Send("\r\n");
  EXPECT_EQ(MaskDate(reading.Receive(Ok("Hello").size())), Ok("Hello"));
}

TEST(HttpBounds, ARequestWhoseClientHasGoneRunsOnlyWhereThatIsNotAsked) {
  for (bool drop : {true, false}) {
    std::atomic<int> runs = 0;
    web::Engine engine;
    // A handler that holds the only I/O thread, so that the next client gives up meanwhile.
    engine.GET("/slow", {[](web::Context& c) {
                 std::this_thread::sleep_for(300ms);
                 c.Data(200, "text/plain", "slow");
               }});
    engine.GET("/count", {[&runs](web::Context& c) {
                 ++runs;
                 c.Data(200, "text/plain", "counted");
               }});
    auto server =
        support::BackgroundServer::Start(engine, {.threads = 1, .drop_abandoned = drop});
    ASSERT_TRUE(server.ok()) << server.error().text;
    RawConnection busy((*server)->Port());
    busy.Send("GET /slow HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the handler runs
    {
      RawConnection gone((*server)->Port());
      gone.Send("GET /count HTTP/1.1\r\n\r\n");
    }
    EXPECT_EQ(MaskDate(busy.Receive(Ok("slow").size())), Ok("slow"));
    // The thread comes to the request that waited: behind one more answered request, it ran.
    RawConnection after((*server)->Port());
    after.Send("GET /count HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(after.Receive(Ok("counted").size())), Ok("counted"));
    EXPECT_EQ(runs, drop ? 1 : 2) << "drop_abandoned " << drop;
  }
}

TEST(HttpListen, ABusyPortFailsWithTheAddressAndTheReason) {
  web::Engine engine;
  web::ServerSettings settings;
  settings.threads = 1;
  auto first = support::BackgroundServer::Start(engine, settings);
  ASSERT_TRUE(first.ok()) << first.error().text;
  std::string address = ":" + std::to_string((*first)->Port());
  auto second = web::Server::Listen(engine, address, settings);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "listen tcp " + address + ": bind: Address already in use");
}

// Clients on several threads keep posting while another thread drains the server: every
// request that got its answer has its tasks run before Serve returns, and once the drain has
// begun the answers close their connections.
TEST(HttpDrain, EveryAnsweredRequestHasItsTasksRunBeforeServeReturns) {
  constexpr int kClients = 6;
  std::atomic<int> ran = 0;
  web::IoThreadExecutor executor;
  web::Engine engine;
  engine.POST("/work", {[&](web::Context& c) {
                std::array<utils::Task, 2> tasks{[&ran] { ++ran; }, [&ran] { ++ran; }};
                executor.Submit(tasks);
                c.Data(200, "text/plain", "ok");
              }});
  web::ServerSettings settings;
  settings.threads = 3;
  auto server = support::BackgroundServer::Start(engine, settings);
  ASSERT_TRUE(server.ok()) << server.error().text;
  const unsigned short port = (*server)->Port();
  std::atomic<int> answered = 0;
  std::atomic<int> closed_by_answer = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      abuse::RawClient client(port);
      while (client.Send("POST /work HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 2s)) {
        std::optional<abuse::HttpAnswer> answer = client.ReadAnswer(2s);
        if (!answer) return;
        ++answered;
        if (answer->SaysClose()) {
          ++closed_by_answer;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  (*server)->Get().Drain({});
  (*server)->Join();
  for (std::thread& client : clients) client.join();

  EXPECT_TRUE((*server)->Get().Draining());
  EXPECT_GT(answered, kClients);
  EXPECT_EQ(ran, 2 * answered);
  // Every client ended by an answer saying close, or by its connection closed between requests.
  EXPECT_LE(closed_by_answer, kClients);
}

}  // namespace
