// Answers given after the chain returns: off an I/O thread, and over loopback against the
// in-process server, whose sessions wait for them, time them out, and drain them.

#include "web/later.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background_server.hpp"
#include "support/test_client.hpp"
#include "web/access_log.hpp"
#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::MaskDate;
using webtest::RawConnection;

std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

const std::string kTooLate =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nDate: DATE\r\n"
    "Content-Length: 8\r\n\r\ntoo late";

web::LaterFallback TooLate() { return {503, "text/plain", "too late"}; }

// ---- Off an I/O thread, as a handler's unit test runs it ----

// A chain of one reporting middleware and `handler`, run on a request of its own.
struct OffThread {
  explicit OffThread(web::Handler handler)
      : chain{[this](web::Context& c) {
                c.Next();
                c.AfterAnswer(
                    [this](const web::Response& answer) { reported.push_back(answer.status); });
              },
              std::move(handler)} {}
  void Run() {
    web::Context context(request, response, chain);
    context.Next();
  }
  web::Request request;
  web::Response response;
  web::HandlersChain chain;
  std::vector<int> reported;
};

TEST(LaterOffThread, TheAnswerGoesIntoTheResponseOnceAndIsReportedThen) {
  std::optional<web::Later> later;
  OffThread run([&](web::Context& c) {
    later = c.Defer(1s, TooLate());
    EXPECT_EQ(c.Defer(5s, {}).Waiting(), true) << "the same handle";
    c.Data(500, "text/plain", "ignored");  // answered later: the chain's answer changes nothing
  });
  run.Run();
  ASSERT_TRUE(later);
  EXPECT_TRUE(run.response.written);
  EXPECT_TRUE(run.response.body.empty());
  EXPECT_TRUE(run.reported.empty()) << "not known yet";
  EXPECT_TRUE(later->Waiting());

  bool posted_ran = false;
  later->Post([&] { posted_ran = true; });
  EXPECT_TRUE(posted_ran) << "at once, off an I/O thread";

  EXPECT_TRUE(later->Answer(201, "text/plain", "made"));
  EXPECT_FALSE(later->Waiting());
  EXPECT_EQ(run.reported, std::vector<int>{201});
  EXPECT_EQ(run.response.status, 201);
  EXPECT_EQ(run.response.body, "made");
  // Once only, whatever the form.
  EXPECT_FALSE(later->Answer(202, "text/plain", "again"));
  EXPECT_FALSE(later->JSON(200, boost::json::value(1)));
  EXPECT_EQ(run.response.body, "made");
  EXPECT_EQ(run.reported.size(), 1u);
}

TEST(LaterOffThread, JsonAnswersAndAnswersGivenBefore) {
  // As Context::JSON: a value without JSON form gives nothing, and the wait goes on.
  std::optional<web::Later> later;
  OffThread deferred([&](web::Context& c) { later = c.Defer(1s, TooLate()); });
  deferred.Run();
  EXPECT_THROW(later->JSON(200, boost::json::value(std::nan(""))), std::exception);
  EXPECT_TRUE(later->Waiting());
  EXPECT_TRUE(later->JSON(200, boost::json::object{{"ok", true}}));
  EXPECT_EQ(deferred.response.body, R"({"ok":true})");
  EXPECT_EQ(web::FindResponseHeader(deferred.response, "Content-Type")->c_str(),
            std::string("application/json; charset=utf-8"));

  // Given inside the chain: reported at once, as any answer.
  OffThread at_once([](web::Context& c) { c.Defer(1s, TooLate()).Answer(204, "", ""); });
  at_once.Run();
  EXPECT_EQ(at_once.reported, std::vector<int>{204});

  // Deferred after an answer: that answer stands, and the handle has nothing to give.
  OffThread answered([&](web::Context& c) {
    c.Data(200, "text/plain", "first");
    later = c.Defer(1s, TooLate());
  });
  answered.Run();
  EXPECT_FALSE(later->Waiting());
  EXPECT_FALSE(later->Answer(500, "text/plain", "second"));
  EXPECT_EQ(answered.response.body, "first");
  EXPECT_EQ(answered.response.later, nullptr);
  EXPECT_EQ(answered.reported, std::vector<int>{200});

  const web::LaterFallback fallback =
      web::LaterFallback::JSON(503, boost::json::object{{"message", "x"}});
  EXPECT_EQ(fallback.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(fallback.body, R"({"message":"x"})");
}

// ---- Over loopback ----

// The deferred answers of a server's requests, handed to the test's thread, which gives them
// as a writer thread would.
class Handoff {
 public:
  // A deferred request: its answer's handle, and its query.
  struct Deferred {
    web::Later later;
    std::string query;
  };
  void Push(web::Later later, std::string_view query) {
    std::lock_guard<std::mutex> held(lock_);
    deferred_.push_back({std::move(later), std::string(query)});
    changed_.notify_all();
  }
  Deferred TakeWithQuery() {
    std::unique_lock<std::mutex> held(lock_);
    if (!changed_.wait_for(held, 5s, [&] { return !deferred_.empty(); })) {
      throw std::runtime_error("no request was deferred");
    }
    Deferred deferred = std::move(deferred_.front());
    deferred_.pop_front();
    return deferred;
  }
  web::Later Take() { return TakeWithQuery().later; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Deferred> deferred_;
};

// The access log's lines, from every I/O thread.
class Lines {
 public:
  void Add(std::string_view line) {
    std::lock_guard<std::mutex> held(lock_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> held(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Runs `fn` on the I/O thread of `later` and waits until it has run; what it returned.
template <class Fn>
auto OnItsThread(const web::Later& later, Fn fn) {
  auto promise = std::make_shared<std::promise<decltype(fn())>>();
  auto result = promise->get_future();
  later.Post([promise, fn] { promise->set_value(fn()); });
  if (result.wait_for(5s) != std::future_status::ready) throw std::runtime_error("never ran");
  return result.get();
}

// A server whose GET /later defers for 2 s and /soon for 150 ms, each handing its Later to the
// test; GET / answers at once. Its access log's clock is the test's: the latency of a line is
// what the test moved the clock by.
class LaterServerTest : public testing::Test {
 protected:
  LaterServerTest() {
    engine_.Use(web::AccessLog(web::AccessLogOptions{
        .sink = [this](std::string_view line) { lines_.Add(line); },
        .wall_clock = [] { return std::chrono::system_clock::time_point(); },
        .monotonic_clock =
            [this] {
              return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_.load()));
            },
        .colour = false}));
    engine_.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", "Hello"); }});
    engine_.GET("/later",
                {[this](web::Context& c) { handoff_.Push(c.Defer(2s, TooLate()), c.RawQuery()); }});
    engine_.GET("/soon", {[this](web::Context& c) {
                  handoff_.Push(c.Defer(150ms, TooLate()), c.RawQuery());
                }});
    engine_.GET("/at-once",
                {[](web::Context& c) { c.Defer(1s, TooLate()).Answer(200, "text/plain", "now"); }});
  }
  void StartServer() {
    web::ServerSettings settings;
    settings.threads = 2;
    auto server = support::BackgroundServer::Start(engine_, settings);
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(*server);
  }
  void SetUp() override { StartServer(); }
  unsigned short Port() const { return server_->Port(); }
  // The connections still open, summed over the threads.
  std::size_t Open() const {
    std::size_t open = 0;
    server_->Server().VisitIoThreads(
        [&](const web::IoThread& thread) { open += thread.Connections().Open(); });
    return open;
  }
  bool AllClosedWithin(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Open() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return Open() == 0;
  }
  void MoveClock(std::chrono::nanoseconds by) { clock_ += by.count(); }
  // The line the access log writes for `path` answered `status` after `latency`.
  static std::string LineOf(std::string_view path, int status, std::chrono::nanoseconds latency) {
    return web::FormatAccessLine({.finished = {},
                                  .status = status,
                                  .latency = latency,
                                  .client = "127.0.0.1",
                                  .method = "GET",
                                  .path = path,
                                  .raw_query = ""},
                                 false);
  }

  web::Engine engine_;
  Handoff handoff_;
  Lines lines_;
  std::atomic<std::chrono::steady_clock::rep> clock_ = 0;
  std::unique_ptr<support::BackgroundServer> server_;
};

TEST_F(LaterServerTest, AnAnswerGivenInTimeGoesOutAndTheConnectionGoesOn) {
  RawConnection client(Port());
  client.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
  web::Later later = handoff_.Take();
  MoveClock(7s);
  // Given from this thread by way of the request's own, where the answer belongs.
  EXPECT_TRUE(OnItsThread(later, [later] {
    return web::IoThread::Current() != nullptr && later.Answer(200, "text/plain", "done");
  }));
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("done"));
  // The connection goes on, for an answer at once and one given inside its chain.
  client.Send("GET / HTTP/1.1\r\n\r\nGET /at-once HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("Hello"));
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("now"));
  EXPECT_FALSE(client.Closed());
  EXPECT_FALSE(OnItsThread(later, [later] { return later.Waiting(); }));
  EXPECT_EQ(lines_.Get(), (std::vector<std::string>{LineOf("/later", 200, 7s), LineOf("/", 200, 0s),
                                                    LineOf("/at-once", 200, 0s)}));
}

TEST_F(LaterServerTest, OnceTheLimitPassesTheFallbackIsTheAnswerAndTheConnectionStays) {
  RawConnection client(Port());
  const auto sent = std::chrono::steady_clock::now();
  client.Send("GET /soon HTTP/1.1\r\n\r\n");
  web::Later later = handoff_.Take();
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), kTooLate);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 130ms) << "the coarse clock lags a tick";
  // The answer that comes after the fallback is refused, and goes nowhere.
  EXPECT_FALSE(OnItsThread(later, [later] { return later.Answer(200, "text/plain", "done"); }));
  client.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReceiveAnswer()), Ok("Hello"));
  EXPECT_FALSE(client.Closed());
  EXPECT_EQ(lines_.Get(),
            (std::vector<std::string>{LineOf("/soon", 503, 0s), LineOf("/", 200, 0s)}));
  // The route counts the fallback's status.
  std::uint64_t unavailable = 0;
  server_->Server().VisitIoThreads([&](const web::IoThread& thread) {
    for (const web::RouteMetrics& route : thread.Metrics().routes)
      unavailable += route.by_status[503 - 100].Get();
  });
  EXPECT_EQ(unavailable, 1u);
}

// Requests deferred on many connections over both threads, answered from this thread in an
// order of its own: each answer reaches its own request, and each connection goes on.
TEST_F(LaterServerTest, AnswersFromAnotherThreadReachTheirOwnRequests) {
  constexpr std::size_t kConnections = 6;
  constexpr std::size_t kRounds = 20;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (std::size_t i = 0; i < kConnections; ++i)
    clients.push_back(std::make_unique<RawConnection>(Port()));
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < kConnections; ++i) {
      clients[i]->Send("GET /later?" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }
    std::vector<Handoff::Deferred> deferred;
    for (std::size_t i = 0; i < kConnections; ++i) deferred.push_back(handoff_.TakeWithQuery());
    // The last to come is answered first.
    for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) {
      it->later.Post(
          [later = it->later, query = it->query] { later.Answer(200, "text/plain", query); });
    }
    deferred.clear();  // let go of here, while the posts may still wait
    for (std::size_t i = 0; i < kConnections; ++i) {
      ASSERT_EQ(MaskDate(clients[i]->ReceiveAnswer()), Ok(std::to_string(i))) << "round " << round;
    }
  }
  EXPECT_EQ(lines_.Get().size(), kConnections * kRounds);
}

// A drain waits for the deferred answer (whose connection it leaves to finish), then for its
// giver to let go of the handle and for what it posted, and the tasks that submits, to run.
TEST_F(LaterServerTest, ADrainWaitsForAnswersInFlightAndWhatTheirGiversPost) {
  auto client = std::make_unique<RawConnection>(Port());
  client->Send("GET /later HTTP/1.1\r\n\r\n");
  web::Later later = handoff_.Take();
  const auto drain_began = std::chrono::steady_clock::now();
  server_->Get().Drain({});
  std::atomic<bool> served = false;
  std::chrono::steady_clock::time_point served_at;
  std::thread joiner([&] {
    server_->Join();
    served_at = std::chrono::steady_clock::now();
    served = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(served) << "its connection waits for the answer";
  later.Post([later] { later.Answer(200, "text/plain", "done"); });
  bool closed = false;
  EXPECT_EQ(MaskDate(client->ReceiveAll(&closed)), Ok("done", "Connection: close\r\n"));
  EXPECT_TRUE(closed);
  client.reset();  // which ends the server's lingering close
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(served) << "the handle is held";
  std::atomic<bool> task_ran = false;
  utils::Task task = [&task_ran] { task_ran = true; };
  later.Post([task = std::move(task)]() mutable {
    web::IoThreadExecutor executor;
    executor.Submit(std::move(task));
  });
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!task_ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(served) << "its post and the task it submitted have run, but the handle is held";
  later = web::Later(nullptr);  // the last count, let go of on this thread
  joiner.join();
  EXPECT_TRUE(task_ran);
  EXPECT_LT(served_at - drain_began, web::Server::kDrainBound) << "ended by itself, not its bound";
}

TEST_F(LaterServerTest, AConnectionThatEndsWhileWaitingLeavesNothingBehind) {
  // Its peer closes: the answer still comes, and the connection ends on writing it.
  {
    auto client = std::make_unique<RawConnection>(Port());
    client->Send("GET /later HTTP/1.1\r\n\r\n");
    web::Later later = handoff_.Take();
    client.reset();
    EXPECT_TRUE(OnItsThread(later, [later] { return later.Answer(200, "text/plain", "done"); }));
  }
  EXPECT_TRUE(AllClosedWithin(2s));

  // Its thread ends: the wait goes with it, and what the giver posts afterwards goes unrun.
  RawConnection client(Port());
  client.Send("GET /later HTTP/1.1\r\n\r\n");
  web::Later later = handoff_.Take();
  server_.reset();
  bool ran = false;
  later.Post([&ran] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
