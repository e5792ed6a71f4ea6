#include "web/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/later.hpp"
#include "web/thread_counters.hpp"
#include "web/server_settings.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;

// A connection without a stream: it notes what its thread asks of it.
class Probe final : public Connection {
 public:
  using Connection::Connection;
  bool shut = false;
  bool cancelled = false;
  bool unread = false;  // what HasUnread answers

 private:
  void Shut() override { shut = true; }
  void StopReading() override { cancelled = true; }
  bool HoldsUnread() override { return unread; }
};

// Connections on one thread whose time-outs are short and all different, so that which one
// ended a connection shows in how long it took.
class ConnectionsTest : public testing::Test {
 protected:
  ConnectionsTest() {
    settings_.handshake_timeout = 150ms;
    settings_.head_timeout = 250ms;
    settings_.body_timeout = 350ms;
    settings_.idle_timeout = 450ms;
    settings_.write_timeout = 550ms;
  }
  std::unique_ptr<Probe> Make(ConnState first) {
    auto probe = std::make_unique<Probe>(env_);
    probe->Enter(first);
    return probe;
  }
  // Runs the thread's loop until `probe` has ended; how long that took.
  std::chrono::steady_clock::duration RunUntilEnded(const Probe& probe) {
    thread_.Context().restart();
    const auto start = std::chrono::steady_clock::now();
    while (!probe.Ended() && thread_.Context().run_one_for(2s) != 0) {
    }
    return std::chrono::steady_clock::now() - start;
  }
  Connections& Table() { return thread_.Connections(); }

  ServerSettings settings_;
  IoThread thread_;
  Engine engine_;
  const SessionEnv env_{engine_, settings_, thread_};
};

// Each state's deadline: the time-out it waits under, and what its passing does.
TEST_F(ConnectionsTest, EachStateWaitsUnderItsOwnTimeOut) {
  struct Case {
    ConnState state;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
    ConnState after;
  };
  const std::vector<Case> cases = {
      {ConnState::kHandshake, 150ms, 290ms, ConnState::kExpired},
      {ConnState::kAccepted, 250ms, 390ms, ConnState::kExpired},
      {ConnState::kBody, 350ms, 490ms, ConnState::kExpired},
      {ConnState::kWarm, 450ms, 590ms, ConnState::kExpired},
      // Answered moments ago, then quiet: its idle time runs from the answer.
      {ConnState::kAnswered, 450ms, 590ms, ConnState::kExpired},
      {ConnState::kWrite, 550ms, 690ms, ConnState::kExpired},
      {ConnState::kLinger, 1000ms, 1140ms, ConnState::kExpired},
  };
  for (const Case& c : cases) {
    auto probe = Make(c.state);
    const auto took = RunUntilEnded(*probe);
    EXPECT_EQ(probe->State(), c.after) << static_cast<int>(c.state);
    EXPECT_TRUE(probe->shut);
    // Deadlines are set by the coarse clock, which lags the precise one by a tick (two for kAnswered, set twice).
    EXPECT_GE(took, c.at_least - 20ms) << static_cast<int>(c.state);
    EXPECT_LT(took, c.below) << static_cast<int>(c.state);
  }
}

// A head's time runs from accepting; a request's chain and a held-back wait have no deadline.
TEST_F(ConnectionsTest, AHeadKeepsTheTimeOfItsAcceptAndAnAnswerHasNoDeadline) {
  auto probe = Make(ConnState::kAccepted);
  thread_.Context().run_for(150ms);
  thread_.Context().restart();
  probe->Enter(ConnState::kHead);
  EXPECT_LT(RunUntilEnded(*probe), 150ms);
  EXPECT_EQ(probe->State(), ConnState::kExpired);

  auto answering = Make(ConnState::kAnswer);
  auto held = Make(ConnState::kHead);
  held->HoldBack();
  thread_.Context().restart();
  EXPECT_EQ(thread_.Context().run_for(700ms), 0u) << "no timer runs";
  EXPECT_FALSE(answering->Ended());
  EXPECT_FALSE(held->Ended());
  held->Resume();
  EXPECT_EQ(held->State(), ConnState::kHead);
}

// A time-out that is used up is one that has passed, never one that is not set: an idle wait
// as short as the moments after an answer ends once those have passed.
TEST_F(ConnectionsTest, AnIdleWaitNoLongerThanTheWarmGapEndsWithIt) {
  settings_.idle_timeout = QuietRing::kGap;
  auto probe = Make(ConnState::kAnswered);
  EXPECT_LT(RunUntilEnded(*probe), 200ms);
  EXPECT_EQ(probe->State(), ConnState::kExpired);
}

// The idle count, and the thread's gauge beside it, follow the connections that wait between
// requests with only the socket's wait; the gauges of open and closed ones follow their ends,
// also of a connection destroyed without ending.
TEST_F(ConnectionsTest, CountsFollowTheStates) {
  const ThreadMetrics& metrics = thread_.Metrics();
  auto a = Make(ConnState::kAccepted);
  auto b = Make(ConnState::kAnswered);
  auto c = Make(ConnState::kHead);
  c->Enter(ConnState::kQuiet);
  EXPECT_EQ(Table().Open(), 3u);
  EXPECT_EQ(metrics.connections_idle.Get(), 2);
  EXPECT_EQ(static_cast<std::int64_t>(Table().Open()) - metrics.connections_idle.Get(), 1)
      << "busy";
  b->Enter(ConnState::kHead);
  c->End();
  c->End();  // once
  EXPECT_EQ(metrics.connections_idle.Get(), 0);
  EXPECT_EQ(Table().Open(), 2u);
  a.reset();
  EXPECT_EQ(Table().Open(), 1u);
  EXPECT_EQ(metrics.connections_accepted.Get(), 3u);
  EXPECT_EQ(metrics.connections_closed.Get(), 2u);
}

// What a drain does with a connection in each state, in its grace and once it cuts requests
// being read; bytes that came unread begin a request.
TEST_F(ConnectionsTest, ADrainJudgesEachConnectionByItsState) {
  struct Case {
    ConnState state;
    bool unread;
    bool ended_in_grace;
    bool ended_cutting;
    bool counted_cut;
  };
  const std::vector<Case> cases = {
      {ConnState::kHandshake, false, false, true, false},
      {ConnState::kAccepted, false, false, true, false},
      {ConnState::kAccepted, true, false, true, true},
      {ConnState::kHead, false, false, true, true},
      {ConnState::kContinue, false, false, true, true},
      {ConnState::kBody, false, false, true, true},
      {ConnState::kWarm, false, false, true, false},
      {ConnState::kAnswered, false, false, true, false},
      {ConnState::kQuiet, false, true, true, false},
      {ConnState::kQuiet, true, false, true, true},
      {ConnState::kAnswer, false, false, false, false},
      {ConnState::kWrite, false, false, false, false},
      {ConnState::kLinger, false, false, false, false},
  };
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      IoThread thread;
      const SessionEnv env{engine_, settings_, thread};
      Probe probe(env);
      probe.unread = c.unread;
      probe.Enter(c.state);
      if (held) probe.HoldBack();
      thread.Connections().Drain(/*cut_reading=*/false);
      const std::string name = std::to_string(static_cast<int>(c.state)) +
                               (c.unread ? " unread" : "") + (held ? " held back" : "");
      EXPECT_EQ(probe.Ended(), c.ended_in_grace) << name;
      thread.Connections().CutReading();
      EXPECT_EQ(probe.Ended(), c.ended_in_grace || c.ended_cutting) << name;
      EXPECT_EQ(thread.Connections().Cut(), c.counted_cut ? 1u : 0u) << name;
    }
  }
}

// While a drain waits in its grace, a connection is judged again each time its state changes:
// one answered moments ago ends once its moments have passed, and a warm one once the quiet
// ring tells it, with no sweep.
TEST_F(ConnectionsTest, ADrainEndsAConnectionWhenItsStateTurnsIdle) {
  auto answered = Make(ConnState::kAnswered);
  auto warm = Make(ConnState::kWarm);
  auto reading = Make(ConnState::kHead);
  Table().Drain(/*cut_reading=*/false);
  const auto took = RunUntilEnded(*answered);
  EXPECT_EQ(answered->State(), ConnState::kClosed);
  EXPECT_LT(took, 100ms);
  RunUntilEnded(*warm);
  EXPECT_EQ(warm->State(), ConnState::kClosed);
  EXPECT_TRUE(warm->cancelled || warm->shut);
  EXPECT_FALSE(reading->Ended());
  reading->Enter(ConnState::kAnswer);
  reading->Enter(ConnState::kWrite);
  EXPECT_FALSE(reading->Ended());
  EXPECT_EQ(Table().Cut(), 0u);
}

// A drain's wait completes once the last connection has ended, on the thread, and at once when
// none is open.
TEST_F(ConnectionsTest, AwaitAllEndedCompletesWhenTheLastEnds) {
  auto probe = Make(ConnState::kAnswer);
  Table().Drain(/*cut_reading=*/true);
  bool done = false;
  Table().AwaitAllEnded([&] { done = true; });
  boost::asio::io_context& loop = thread_.Context();
  loop.poll();
  EXPECT_FALSE(done);
  probe->End();
  EXPECT_FALSE(done) << "never inside the call that ends it";
  loop.restart();
  loop.poll();
  EXPECT_TRUE(done);
  bool again = false;
  Table().AwaitAllEnded([&] { again = true; });
  loop.restart();
  loop.poll();
  EXPECT_TRUE(again);
}

// A connection that waits for a deferred answer waits under the answer's own limit, which
// gives the fallback and keeps the connection, and a drain leaves it to finish; one that ends
// meanwhile lets go of the answer, which can then no longer be given.
TEST_F(ConnectionsTest, AWaitForADeferredAnswerEndsInItsFallbackNotInTheConnectionsEnd) {
  IoThread::Bind bound(thread_);
  Response response;
  auto later = std::make_shared<LaterState>(response, &thread_, 300ms,
                                            LaterFallback{503, "text/plain", "late"});
  auto waiting = Make(ConnState::kAnswer);
  waiting->AwaitLater(*later);
  Table().Drain(/*cut_reading=*/true);
  EXPECT_FALSE(waiting->Ended()) << "left to finish";
  thread_.Context().restart();
  const auto start = std::chrono::steady_clock::now();
  while (later->Waiting() && thread_.Context().run_one_for(2s) != 0) {
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 440ms);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "late");
  EXPECT_FALSE(waiting->Ended());
  EXPECT_FALSE(waiting->shut);

  Response other;
  auto detached = std::make_shared<LaterState>(other, &thread_, 5s, LaterFallback{});
  auto ending = Make(ConnState::kAnswer);
  ending->AwaitLater(*detached);
  ending->End();
  EXPECT_FALSE(detached->Waiting());
  EXPECT_FALSE(Later(detached).Answer(200, "text/plain", "too late"));
  EXPECT_TRUE(other.body.empty());
}

// At a connection bound, the connection that has waited longest for a request of which
// nothing came makes room; none that reads or answers does.
TEST_F(ConnectionsTest, EndLongestWaitingEndsTheOldestWaitingOnly) {
  auto busy = Make(ConnState::kHead);
  EXPECT_FALSE(Table().EndLongestWaiting());
  auto older = Make(ConnState::kAccepted);
  thread_.Context().run_for(20ms);
  thread_.Context().restart();
  auto newer = Make(ConnState::kQuiet);
  EXPECT_TRUE(Table().EndLongestWaiting());
  EXPECT_TRUE(older->Ended());
  EXPECT_FALSE(newer->Ended());
  EXPECT_FALSE(busy->Ended());
}

}  // namespace
}  // namespace web
