// The request counters of the I/O threads: what the engine and the sessions count, read the
// way a scrape reads them, from another thread through Server::VisitIoThreads.

#include "web/thread_counters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/background_server.hpp"
#include "support/dispatch.hpp"
#include "support/test_client.hpp"
#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::RawConnection;

TEST(RouteMetrics, DurationsFallInTheFirstBucketTheyDoNotExceed) {
  struct Case {
    std::chrono::nanoseconds took;
    std::size_t bucket;
  };
  const Case cases[] = {
      {0ns, 0}, {100us, 0}, {101us, 1}, {250us, 1}, {1ms, 3}, {5s, 14}, {6s, 15},
  };
  for (const Case& c : cases) {
    web::RouteMetrics route;
    route.Record(200, c.took);
    for (std::size_t i = 0; i < route.buckets.size(); ++i) {
      EXPECT_EQ(route.buckets[i].Get(), i == c.bucket ? 1u : 0u) << c.took.count() << "ns " << i;
    }
    EXPECT_EQ(route.nanoseconds.Get(), std::uint64_t(c.took.count()));
  }
  web::RouteMetrics odd;
  odd.Record(42, 1us);
  odd.Record(600, 1us);
  EXPECT_EQ(odd.by_status[500 - 100].Get(), 2u);
}

TEST(EngineSlots, EachPathHasOneSlotAndPathsBeyondTheSlotsShareTheLast) {
  web::Engine engine;
  auto ok = [](web::Context& c) { c.Data(200, "text/plain", "ok"); };
  engine.GET("/a", {ok});
  engine.POST("/a", {ok});  // the same path: the same slot
  engine.POST("/b", {ok});
  EXPECT_EQ(engine.RouteSlots(), (std::vector<std::string>{"not_found", "redirect", "/a", "/b"}));
  for (std::size_t i = 0; i < web::ThreadMetrics::kRouteSlots; ++i) {
    engine.GET("/more" + std::to_string(i), {ok});
  }
  ASSERT_EQ(engine.RouteSlots().size(), web::ThreadMetrics::kRouteSlots);
  EXPECT_EQ(engine.RouteSlots().back(), "other");
}

// Every request a thread's metrics counted, whatever its route and status.
std::uint64_t Counted(const web::IoThread& thread) {
  std::uint64_t sum = 0;
  for (const web::RouteMetrics& route : thread.Metrics().routes) {
    for (const web::Counter& status : route.by_status) sum += status.Get();
  }
  return sum;
}

// The engine counts in the thread it is handed, its session's, and hands that thread on to the
// handlers; a thread merely bound to the caller is not where it counts, and without one nothing
// is counted.
TEST(EngineCounts, InTheThreadItIsHandedAndNowhereElse) {
  web::Engine engine;
  web::IoThread* seen = nullptr;
  engine.Use([&seen](web::Context& c) { seen = c.Thread(); });
  engine.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", "ok"); }});
  const std::size_t root = 2;  // the first path's slot
  web::IoThread handed;
  web::IoThread bound;
  const web::IoThread::Bind bind(bound);

  webtest::Dispatch(engine, {.target = "/"}, &handed);
  EXPECT_EQ(seen, &handed);
  webtest::Dispatch(engine, {.target = "/nowhere"}, &handed);
  EXPECT_EQ(seen, &handed);  // the global middleware around no route sees it too
  EXPECT_EQ(handed.Metrics().routes[root].by_status[200 - 100].Get(), 1u);
  EXPECT_EQ(handed.Metrics().routes[web::ThreadMetrics::kNotFoundSlot].by_status[404 - 100].Get(),
            1u);

  webtest::Dispatch(engine, {.target = "/"}, nullptr);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(Counted(handed), 2u);
  EXPECT_EQ(Counted(bound), 0u);
}

// The server's counters summed over its I/O threads, as a scrape sums them.
struct Sums {
  std::uint64_t status_200_root = 0;
  std::uint64_t not_found = 0;
  std::array<std::uint64_t, 4> refused{};
  std::uint64_t open = 0;
  std::int64_t idle = 0;
};

Sums Read(const web::Server& server, std::size_t root_slot) {
  Sums sums;
  std::uint64_t accepted = 0, closed = 0;
  server.VisitIoThreads([&](const web::IoThread& thread) {
    const web::ThreadMetrics& m = thread.Metrics();
    sums.status_200_root += m.routes[root_slot].by_status[200 - 100].Get();
    sums.not_found += m.routes[web::ThreadMetrics::kNotFoundSlot].by_status[404 - 100].Get();
    for (std::size_t i = 0; i < sums.refused.size(); ++i) sums.refused[i] += m.refused[i].Get();
    accepted += m.connections_accepted.Get();
    closed += m.connections_closed.Get();
    sums.idle += m.connections_idle.Get();
  });
  sums.open = accepted - closed;
  return sums;
}

// Reads until `done` holds or two seconds pass; the last reading.
Sums ReadUntil(const web::Server& server, std::size_t root_slot,
               const std::function<bool(const Sums&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  Sums sums = Read(server, root_slot);
  while (!done(sums) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    sums = Read(server, root_slot);
  }
  return sums;
}

class ServerMetrics : public testing::Test {
 protected:
  void SetUp() override {
    engine_.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", "Hello"); }});
    web::ServerSettings settings{.threads = 2,
                                 .head_timeout = 300ms,
                                 .body_timeout = 300ms,
                                 .idle_timeout = 1s,
                                 .header_limit = 1024,
                                 .body_limit = 16};
    auto server = web::Server::Listen(engine_, "127.0.0.1:0", settings);
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }

  web::Engine engine_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

TEST_F(ServerMetrics, RefusalsTimeOutsAndConnectionsAreCountedWhereTheyHappen) {
  const std::size_t root = 2;  // the first path's slot
  ASSERT_EQ(engine_.RouteSlots()[root], "/");
  // Refused before any route: malformed, head too large, body too large; a head or a body
  // that stops coming is a 408 (the connection closes), a silent connection is none.
  const std::string sent[] = {
      "NOT HTTP\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n",
      "GET / HTTP/1.1\r\nHo",
      "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
      "",
  };
  for (const std::string& bytes : sent) {
    RawConnection client(server_->Port());
    client.Send(bytes);
    client.ReceiveAll();
  }
  // One request for no route, then two connections kept alive after an answer each.
  {
    RawConnection lost(server_->Port());
    lost.Send("GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n");
    lost.ReceiveAll();
  }
  auto first = std::make_unique<RawConnection>(server_->Port());
  RawConnection second(server_->Port());
  for (RawConnection* client : {first.get(), &second}) {
    client->Send("GET / HTTP/1.1\r\n\r\n");
    client->ReceiveAnswer();
  }

  Sums sums = ReadUntil(*server_, root, [](const Sums& s) { return s.open == 2 && s.idle == 2; });
  EXPECT_EQ(sums.refused, (std::array<std::uint64_t, 4>{1, 2, 1, 1}));  // 400, 408, 413, 431
  EXPECT_EQ(sums.status_200_root, 2u);
  EXPECT_EQ(sums.not_found, 1u);
  EXPECT_EQ(sums.open, 2u);
  EXPECT_EQ(sums.idle, 2);

  // One closes by itself, the other waits past the idle time-out: neither is counted as open.
  first.reset();
  sums = ReadUntil(*server_, root, [](const Sums& s) { return s.open == 0; });
  EXPECT_EQ(sums.open, 0u);
  EXPECT_EQ(sums.idle, 0);
  EXPECT_EQ(sums.refused[1], 2u);  // the idle time-out is no refusal
}

// A layer above web counts in a slot of its own that it registered with the engine: its
// handler reaches it through the thread its request is served by, and a reader on another thread
// finds it on each of the server's threads, beside what the engine counted there.
struct Hits {
  web::Counter count;
};

TEST(ThreadSlotCounters, AHandlerCountsInItsThreadsSlotAndAScrapeSumsThem) {
  web::Engine engine;
  engine.AddThreadSlot<Hits>();
  engine.GET("/hit", {[](web::Context& c) {
               c.Thread()->Slot<Hits>()->count.Add();
               c.Data(200, "text/plain", "hit");
             }});
  const std::size_t hit_route = 2;  // the first path's slot
  auto server = support::BackgroundServer::Start(engine, {.threads = 2});
  ASSERT_TRUE(server.ok()) << server.error().text;
  constexpr int kConnections = 4;
  constexpr int kHitsEach = 3;
  for (int i = 0; i < kConnections; ++i) {
    RawConnection client((*server)->Port());
    for (int n = 0; n < kHitsEach; ++n) {
      client.Send("GET /hit HTTP/1.1\r\n\r\n");
      client.ReceiveAnswer();
    }
  }
  std::uint64_t sum = 0;
  std::size_t threads = 0;
  std::thread reader([&] {
    (*server)->Server().VisitIoThreads([&](const web::IoThread& thread) {
      const Hits* hits = thread.Slot<Hits>();
      ASSERT_NE(hits, nullptr);
      EXPECT_GT(hits->count.Get(), 0u);  // connections go round the threads
      EXPECT_EQ(hits->count.Get(), thread.Metrics().routes[hit_route].by_status[200 - 100].Get());
      sum += hits->count.Get();
      ++threads;
    });
  });
  reader.join();
  EXPECT_EQ(threads, 2u);
  EXPECT_EQ(sum, std::uint64_t{kConnections * kHitsEach});
}

TEST(IoThreadMetrics, TasksWaitingAreReadableFromAnotherThread) {
  web::IoThread thread(4);
  web::IoThreadExecutor executor;
  {
    web::IoThread::Bind bind(thread);
    std::vector<utils::Task> tasks(6);
    for (utils::Task& task : tasks) task = [] {};
    executor.Submit(tasks);
  }
  std::size_t seen = 0;
  std::thread reader([&] { seen = thread.Tasks().Waiting(); });
  reader.join();
  EXPECT_EQ(seen, 6u);
  EXPECT_EQ(thread.Tasks().PushBacks(), 1u);
  {
    web::IoThread::Bind bind(thread);
    thread.Context().run();
  }
  EXPECT_EQ(thread.Tasks().Waiting(), 0u);
}

}  // namespace
