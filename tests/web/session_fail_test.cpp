// The session when its stream fails: every read and every write in turn, over an in-memory
// stream (support/failing_session.hpp).

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/failing_session.hpp"
#include "support/test_routes.hpp"
#include "web/engine.hpp"
#include "web/later.hpp"

namespace {

// POST /work submits as many tasks as its body says.
constexpr std::size_t kTasks = 3;

// A GET alone, a pipelined pair, then a request whose tasks fill the thread's queue (its bound
// is below kTasks) with one behind it, held back until they have run, that closes the
// connection.
const std::vector<webtest::Stage> kConversation = {
    {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
    {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
     "GET /client HTTP/1.1\r\nHost: x\r\n\r\n"},
    {"POST /work HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n" +
         std::to_string(kTasks) + "\r\n0\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
};
constexpr std::size_t kWorkRequest = 3;  // its place in the conversation, from 0

// Whichever read, write, cancel of a warm read or check for a gone client fails, the connection
// ends with its exchange back and its counts right; every request read whole runs its chain
// (but one whose client seems gone, where such are dropped), and the tasks of one all run,
// once, also once the connection has ended.
TEST(SessionFailures, EachFailingOperationEndsTheConnectionWithEverythingGivenBack) {
  webtest::ChainsAndTasks ran(kWorkRequest, kTasks);
  web::Engine engine;
  engine.Use(ran.CountChain());
  webtest::AddTestRoutes(engine);
  engine.POST("/work", {[&ran](web::Context& c) {
                std::vector<utils::Task> tasks(std::stoul(*c.ReadBody()));
                for (utils::Task& task : tasks) task = [] {};
                ran.tasks.Submit(tasks);
                c.Data(200, "text/plain", "queued");
              }});
  web::ServerSettings settings;
  settings.task_bound = kTasks - 1;

  const webtest::Pacing pacings[] = {
      // A stage per read, an answer per write; the client pauses while the session waits warm.
      {.read = 4096, .write = 4096, .pause_before_last = true},
      {.read = 7, .write = 11},  // requests and answers in pieces
  };
  for (const bool drop_abandoned : {false, true}) {
    settings.drop_abandoned = drop_abandoned;
    for (const webtest::Pacing& pacing : pacings) {
      SCOPED_TRACE("read size " + std::to_string(pacing.read) +
                   (drop_abandoned ? ", dropping abandoned requests" : ""));
      webtest::FailEachOperationInTurn(engine, settings, kConversation, pacing, ran);
    }
  }
}

// Answers that come after their chain: one posted to the thread and given there, one whose
// limit passes first and that gets its fallback, pipelined behind it one that comes at once.
TEST(SessionFailures, DeferredAnswersEndTheSameWay) {
  using namespace std::chrono_literals;
  webtest::ChainsAndTasks ran(0, 0);
  web::Engine engine;
  engine.Use(ran.CountChain());
  webtest::AddTestRoutes(engine);
  engine.GET("/posted", {[](web::Context& c) {
               web::Later later = c.Defer(1s, {503, "text/plain", "too late"});
               later.Post([later] { later.Answer(200, "text/plain", "posted"); });
             }});
  engine.GET("/unanswered", {[](web::Context& c) { c.Defer(30ms, {503, "text/plain", "too late"}); }});
  const std::vector<webtest::Stage> conversation = {
      {"GET /posted HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET /unanswered HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET /posted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  webtest::FailEachOperationInTurn(engine, web::ServerSettings{}, conversation,
                                   {.read = 9, .write = 13}, ran);
}

}  // namespace
