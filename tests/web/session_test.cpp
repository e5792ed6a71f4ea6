// The session over an in-memory stream: the real connection code, no sockets.

#include "web/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/memory_session.hpp"
#include "support/test_client.hpp"
#include "web/engine.hpp"

namespace {

struct Conversation {
  std::string output;  // what the session wrote, its Date values masked
  bool ended = false;  // whether the session let go of everything (else the wait ran out)
};

// Feeds `input` to a session, `read_size` bytes per read, and returns what it wrote until the
// connection ended.
Conversation Converse(const web::Engine& engine, std::string_view input, std::size_t read_size) {
  webtest::InMemoryRun run = webtest::RunSessionInMemory(engine, web::ServerSettings{}, input,
                                                         read_size, std::chrono::seconds(10));
  return {webtest::MaskDate(run.output), run.ended};
}

TEST(Session, ServesAPipelineOverAnInMemoryStreamInAnyReadSize) {
  web::Engine engine;
  engine.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", c.ClientIP()); }});
  engine.POST("/echo", {[](web::Context& c) { c.Data(200, "text/plain", *c.ReadBody()); }});
  const std::string input =
      "GET / HTTP/1.1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
      "GET /%zz HTTP/1.1\r\n\r\n"
      "GET / HTTP/1.1\r\n\r\n";  // after the refusal: never read
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 12\r\n\r\n"
      "198.51.100.7"
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 2\r\n\r\nhi"
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: DATE\r\n"
      "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
  for (std::size_t read_size : {1, 7, 4096}) {
    Conversation conversation = Converse(engine, input, read_size);
    EXPECT_EQ(conversation.output, expected) << "read size " << read_size;
    EXPECT_TRUE(conversation.ended);
  }
}

TEST(Session, AFailureWithoutRecoveryEndsOnlyThatConnection) {
  web::Engine engine;
  engine.GET("/throw", {[](web::Context&) { throw std::runtime_error("unhandled"); }});
  Conversation conversation =
      Converse(engine, "GET /throw HTTP/1.1\r\n\r\nGET /throw HTTP/1.1\r\n\r\n", 4096);
  EXPECT_EQ(conversation.output, "");
  EXPECT_TRUE(conversation.ended);
}

// One connection over a local socket pair, served on an I/O thread that the test runs by hand:
// the client writes a request and the thread runs until the whole answer has come.
class LocalConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  explicit LocalConnection(const web::Engine& engine)
      : bound_(thread_), env_{engine, settings_, thread_} {
    Socket server(thread_.Context());
    boost::asio::local::connect_pair(client_, server);
    web::Session<Socket>::Start(std::move(server), env_, "192.0.2.4");
  }

  /// Sends `request` and returns the answer, of `answer_size` bytes.
  std::string Ask(const std::string& request, std::size_t answer_size) {
    boost::asio::write(client_, boost::asio::buffer(request));
    RunUntil([&] { return client_.available() >= answer_size; });
    std::string answer(answer_size, '\0');
    boost::asio::read(client_, boost::asio::buffer(answer));
    return answer;
  }

  /// Runs the thread for `time`, the client quiet.
  void Idle(std::chrono::milliseconds time) { thread_.Context().run_for(time); }

  std::size_t Spares() { return thread_.Exchanges().Spares(); }
  /// How many of the thread's connections it counts as waiting quiet between requests.
  std::int64_t CountedIdle() { return thread_.Metrics().connections_idle.Get(); }

 private:
  void RunUntil(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      thread_.Context().run_for(std::chrono::milliseconds(1));
    }
  }

  web::IoThread thread_;
  web::IoThread::Bind bound_;
  web::ServerSettings settings_;
  web::SessionEnv env_;
  Socket client_{thread_.Context()};
};

// A connection whose requests come in quick succession waits for the next one warm, its exchange
// in hand (no spare on its thread); once it has been quiet longer than the warm gap it gives the
// exchange back (one spare), whatever it did before, and it still serves what comes next. It
// counts as idle while it waits without its exchange, once.
TEST(Session, AWarmConnectionThatGoesQuietGivesItsExchangeBack) {
  web::Engine engine;
  engine.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", "ok"); }});
  const std::string request = "GET / HTTP/1.1\r\nHost: quiet\r\n\r\n";
  const std::size_t answer_size =
      std::string(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: "
          "Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 2\r\n\r\nok")
          .size();
  LocalConnection connection(engine);
  EXPECT_EQ(connection.Ask(request, answer_size).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(connection.Spares(), 1u);  // one request alone: it waits cold
  EXPECT_EQ(connection.CountedIdle(), 1);
  // Requests back to back (a loaded machine may take longer than the gap between two, so a few
  // more until one comes soon enough).
  for (int asked = 0; asked < 10 && connection.Spares() != 0; ++asked) {
    EXPECT_EQ(connection.Ask(request, answer_size).substr(0, 15), "HTTP/1.1 200 OK");
  }
  ASSERT_EQ(connection.Spares(), 0u) << "never warm";
  EXPECT_EQ(connection.CountedIdle(), 0);
  connection.Idle(5 * web::QuietRing::kGap);
  EXPECT_EQ(connection.Spares(), 1u);
  EXPECT_EQ(connection.CountedIdle(), 1);
  EXPECT_EQ(connection.Ask(request, answer_size).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(connection.Spares(), 1u);  // after a quiet time: cold again
  EXPECT_EQ(connection.CountedIdle(), 1);
}

// What quiet connections keep, measured on the heap: 200 connections whose requests come in
// quick succession each hold an exchange while they wait warm; once they have gone quiet they
// have given them back, the thread keeps two spares, and each connection keeps well under a
// kibibyte: its record and its wait for readability (the figures it records).
TEST(Session, QuietConnectionsKeepNoExchange) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not count the heap as glibc's does";
#endif
  using Socket = boost::asio::local::stream_protocol::socket;
  constexpr std::size_t kConnections = 200;
  const std::string request = "GET / HTTP/1.1\r\nHost: quiet\r\n\r\n";
  web::Engine engine;
  engine.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", "ok"); }});
  const web::ServerSettings settings;
  web::IoThread thread;
  web::IoThread::Bind bound(thread);
  const web::SessionEnv env{engine, settings, thread};
  auto heap = [] { return static_cast<std::int64_t>(mallinfo2().uordblks); };
  // The sockets first, both ends: what the reactor keeps for them is not the sessions'.
  std::vector<Socket> clients;
  std::vector<Socket> servers;
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.emplace_back(thread.Context());
    servers.emplace_back(thread.Context());
    boost::asio::local::connect_pair(clients.back(), servers.back());
  }
  const std::int64_t before = heap();
  for (Socket& server : servers) web::Session<Socket>::Start(std::move(server), env, "192.0.2.4");
  // Three requests back to back on each, every one answered before the next is sent.
  for (int round = 0; round < 3; ++round) {
    for (Socket& client : clients) boost::asio::write(client, boost::asio::buffer(request));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto answered = [&] {
      for (Socket& client : clients) {
        if (client.available() == 0) return false;
      }
      return true;
    };
    while (!answered() && std::chrono::steady_clock::now() < limit) {
      thread.Context().run_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(answered()) << round;
    std::vector<char> drop(4096);
    for (Socket& client : clients) client.read_some(boost::asio::buffer(drop));
  }
  const std::int64_t warm = heap() - before;
  thread.Context().run_for(5 * web::QuietRing::kGap);
  const std::int64_t quiet = heap() - before;
  EXPECT_EQ(thread.Exchanges().Spares(), 2u);
  EXPECT_EQ(thread.Metrics().connections_idle.Get(), static_cast<std::int64_t>(kConnections));
  EXPECT_GT(warm / static_cast<std::int64_t>(kConnections), web::Exchange::kReadSize)
      << "warm, each holds its exchange";
  // Its record and its wait, and the thread's two spares spread over all of them.
  EXPECT_LT(quiet / static_cast<std::int64_t>(kConnections), 1024) << "bytes each, quiet";
  RecordProperty("warm_bytes_each", std::to_string(warm / static_cast<std::int64_t>(kConnections)));
  RecordProperty("quiet_bytes_each", std::to_string(quiet / static_cast<std::int64_t>(kConnections)));
}

// Sessions over in-memory streams, each with one request whose body names it, held back at
// their thread's task bound of two while tasks that queue one another in their place keep the
// queue full for `turns` turns: the order the sessions' tasks ran in, and how many handlers the
// thread ran in all. With `cut_at`, a drain that cuts requests being read sweeps the sessions
// that many turns before the end.
struct HeldBackRun {
  std::vector<int> bodies;  // the sessions, in the order their tasks ran
  std::size_t handlers = 0;
  std::size_t spares_while_full = 0;  // the thread's spare exchanges on the last full turn
  std::string answers;                // all the sessions wrote
};

HeldBackRun RunHeldBack(int sessions, int turns, std::optional<int> cut_at = {}) {
  namespace test = boost::beast::test;
  web::IoThread thread(/*task_bound=*/2);
  web::IoThread::Bind bound(thread);
  web::IoThreadExecutor executor;
  HeldBackRun run;
  std::function<void()> refill = [&] {
    executor.Submit([&] {
      if (cut_at && turns == *cut_at) thread.Connections().Drain(/*cut_reading=*/true);
      if (turns == 0) run.spares_while_full = thread.Exchanges().Spares();
      if (turns-- > 0) refill();
    });
  };
  web::Engine engine;
  engine.POST("/work", {[&](web::Context& c) {
                const int body = std::stoi(std::string(*c.ReadBody()));
                executor.Submit([&run, body] { run.bodies.push_back(body); });
                c.Data(200, "text/plain", "ok");
              }});
  const web::ServerSettings settings;
  const web::SessionEnv env{engine, settings, thread};
  refill();
  refill();
  std::vector<test::stream> clients;
  for (int n = 0; n < sessions; ++n) {
    test::stream client(thread.Context());
    test::stream server(thread.Context());
    client.connect(server);
    server.append("POST /work HTTP/1.1\r\nContent-Length: 1\r\n\r\n" + std::to_string(n));
    client.close();
    web::Session<test::stream>::Start(std::move(server), env, "198.51.100.7");
    clients.push_back(std::move(client));
  }
  run.handlers = thread.Context().run();
  for (test::stream& client : clients) run.answers += client.str();
  return run;
}

// Held-back sessions wait for room without polling: what three more of them cost the thread
// does not grow with the time the queue stays full (a poll would run each of them once a turn).
// They go on in the order they came, and every one is answered and has its task run.
TEST(Session, HeldBackSessionsWaitWithoutPollingAndGoOnInOrder) {
  const HeldBackRun brief_one = RunHeldBack(1, 10);
  const HeldBackRun brief_four = RunHeldBack(4, 10);
  const HeldBackRun long_one = RunHeldBack(1, 200);
  const HeldBackRun long_four = RunHeldBack(4, 200);
  EXPECT_EQ(long_four.bodies, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(brief_four.bodies, long_four.bodies);
  EXPECT_EQ(long_one.bodies, std::vector<int>{0});
  EXPECT_EQ(long_four.handlers - long_one.handlers, brief_four.handlers - brief_one.handlers);
  EXPECT_EQ(long_four.spares_while_full, 0u) << "all four wait with their exchange";
}

// A drain that cuts the held-back sessions takes them out of the line at once: each gives its
// exchange back while the queue is still full, none runs a chain, none is answered.
TEST(Session, ACutHeldBackSessionLeavesTheLineAtOnce) {
  const HeldBackRun cut = RunHeldBack(4, 200, /*cut_at=*/100);
  EXPECT_EQ(cut.spares_while_full, 4u);
  EXPECT_EQ(cut.bodies, std::vector<int>{});
  EXPECT_EQ(cut.answers, "");
}

}  // namespace
