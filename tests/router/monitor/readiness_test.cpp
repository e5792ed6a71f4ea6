#include "router/monitor/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using monitor::Readiness;
using monitor::Verdict;
using namespace std::chrono_literals;

// A check that blocks until released and then answers what it was told, ignoring its deadline;
// counts its calls. Each check holds the gate, which a check thread may outlive the test with.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  Readiness::Check Check() {
    return [self = shared_from_this()](Readiness::Clock::time_point) -> std::optional<std::string> {
      std::unique_lock lock(self->mu_);
      ++self->calls_;
      ++self->running_;
      self->most_running_ = std::max(self->most_running_, self->running_);
      self->released_.wait(lock, [&] { return self->open_; });
      --self->running_;
      return self->answer_;
    };
  }
  void Open(std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    open_ = true;
    released_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int MostRunning() {
    std::lock_guard lock(mu_);
    return most_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = false;
  std::optional<std::string> answer_;
  int calls_ = 0;
  int running_ = 0;
  int most_running_ = 0;
};

constexpr Readiness::Timing kQuick{.timeout = 200ms, .interval = 20ms, .rest_after = 30s};

// Probes until the verdict is `ready` (or 5 s pass); the last verdict.
Verdict AwaitVerdict(Readiness& readiness, bool ready) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  Verdict verdict = readiness.Probe();
  while (verdict.ready != ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    verdict = readiness.Probe();
  }
  return verdict;
}

TEST(Readiness, ProbesAnswerFromTheLastFinishedCheckWhichFollowsTheDependency) {
  auto gate = std::make_shared<Gate>();
  Readiness readiness(gate->Check(), {.timeout = 30s, .interval = 20ms}, "timed out");
  // Before the first check ends: not ready, and the probe does not wait for it.
  Verdict early = readiness.Probe();
  EXPECT_FALSE(early.ready);
  EXPECT_EQ(early.reason, "not checked yet");

  gate->Open(std::nullopt);
  readiness.AwaitFirstVerdict();
  EXPECT_TRUE(readiness.Probe().ready);
  gate->Open("database: connection refused");
  Verdict down = AwaitVerdict(readiness, false);
  EXPECT_EQ(down.reason, "database: connection refused");
  gate->Open(std::nullopt);
  EXPECT_TRUE(AwaitVerdict(readiness, true).ready);
  EXPECT_GT(gate->Calls(), 2);
}

TEST(Readiness, AHungCheckIsAbandonedAtItsDeadlineWithOneMoreBesideItAtMost) {
  auto gate = std::make_shared<Gate>();
  auto readiness = std::make_unique<Readiness>(gate->Check(), kQuick, "database: no answer");
  readiness->AwaitFirstVerdict();  // the first check's deadline
  Verdict hung = readiness->Probe();
  EXPECT_FALSE(hung.ready);
  EXPECT_EQ(hung.reason, "database: no answer");
  // Many deadlines later, still two checks at most, and probes still answer.
  std::this_thread::sleep_for(kQuick.timeout * 5);
  EXPECT_EQ(readiness->Probe().reason, "database: no answer");
  EXPECT_EQ(gate->Calls(), 2);
  EXPECT_EQ(gate->MostRunning(), 2);

  // The dependency answers again: ready, from the checks that follow.
  gate->Open(std::nullopt);
  EXPECT_TRUE(AwaitVerdict(*readiness, true).ready);
  // A check that outlives its Readiness keeps what it uses alive.
  gate->Close();
  std::this_thread::sleep_for(kQuick.interval * 3);
  readiness.reset();
  gate->Open(std::nullopt);
}

TEST(Readiness, ChecksRestWhileNobodyProbesAndResumeWithTheNextProbe) {
  auto gate = std::make_shared<Gate>();
  gate->Open(std::nullopt);
  Readiness readiness(gate->Check(), {.timeout = 1s, .interval = 10ms, .rest_after = 100ms},
                      "timed out");
  readiness.AwaitFirstVerdict();
  std::this_thread::sleep_for(300ms);  // past rest_after: the checks rest
  const int resting = gate->Calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate->Calls(), resting);
  EXPECT_TRUE(readiness.Probe().ready);  // the last verdict, at once; and the checks go on
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (gate->Calls() == resting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(gate->Calls(), resting);
}

TEST(Readiness, ReasonsAreOneLine) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"connection to server at \"127.0.0.1\", port 5 failed: Connection refused\n\tIs the "
       "server running on that host and accepting TCP/IP connections?\n",
       "connection to server at \"127.0.0.1\", port 5 failed: Connection refused Is the server "
       "running on that host and accepting TCP/IP connections?"},
      {"  a \r\n b  ", "a b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(monitor::OneLine(c.text), c.line);
  EXPECT_EQ(monitor::DatabaseReason(std::nullopt), std::nullopt);
  EXPECT_EQ(monitor::DatabaseReason("server closed\nthe connection"),
            "database: server closed the connection");
}

}  // namespace
