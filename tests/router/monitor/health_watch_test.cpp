#include "router/monitor/health_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using monitor::Health;
using monitor::HealthWatch;
using namespace std::chrono_literals;

// A check that blocks until released and then answers what it was told, ignoring its deadline;
// counts its calls. Each check holds the gate, which the watch's thread may outlive the test with.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  HealthWatch::Check Check() {
    return
        [self = shared_from_this()](HealthWatch::Clock::time_point) -> std::optional<std::string> {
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

constexpr HealthWatch::Timing kQuick{.timeout = 200ms, .interval = 20ms};

// Reads the word until it is `up` (or 5 s pass); the last word.
Health AwaitWord(const HealthWatch& watch, bool up) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  Health health = watch.Last();
  while (health.up != up && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    health = watch.Last();
  }
  return health;
}

TEST(HealthWatch, TheLastWordFollowsTheDependencyWithNobodyAsking) {
  auto gate = std::make_shared<Gate>();
  HealthWatch watch(gate->Check(), {.timeout = 30s, .interval = 20ms}, "timed out");
  // Before the first check ends: down, with no time, and reading does not wait for it.
  Health early = watch.Last();
  EXPECT_FALSE(early.up);
  EXPECT_EQ(early.reason, "not checked yet");
  EXPECT_FALSE(early.at);

  gate->Open(std::nullopt);
  watch.AwaitFirstWord();
  Health up = watch.Last();
  EXPECT_TRUE(up.up);
  ASSERT_TRUE(up.at);
  EXPECT_LE(*up.at, std::chrono::steady_clock::now());
  gate->Open("database: connection refused");
  Health down = AwaitWord(watch, false);
  EXPECT_EQ(down.reason, "database: connection refused");
  gate->Open(std::nullopt);
  EXPECT_TRUE(AwaitWord(watch, true).up);
  // The checks go on while nobody reads, one every interval.
  const int calls = gate->Calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(gate->Calls(), calls + 2);
  EXPECT_EQ(gate->MostRunning(), 1);
}

TEST(HealthWatch, ACheckPastItsDeadlineIsDownFromThenOnAndHoldsOnlyItsThread) {
  auto gate = std::make_shared<Gate>();
  const auto start = std::chrono::steady_clock::now();
  auto watch = std::make_unique<HealthWatch>(gate->Check(), kQuick, "database: no answer");
  watch->AwaitFirstWord();  // the first check's deadline
  Health hung = watch->Last();
  EXPECT_FALSE(hung.up);
  EXPECT_EQ(hung.reason, "database: no answer");
  ASSERT_TRUE(hung.at);
  EXPECT_GE(*hung.at, start + kQuick.timeout);
  // Many deadlines later: still that one check, and its word has aged since its deadline.
  std::this_thread::sleep_for(kQuick.timeout * 5);
  Health later = watch->Last();
  EXPECT_EQ(later.reason, "database: no answer");
  EXPECT_EQ(later.at, hung.at);
  EXPECT_EQ(gate->Calls(), 1);

  // The dependency answers again: up, from the checks that follow.
  gate->Open(std::nullopt);
  EXPECT_TRUE(AwaitWord(*watch, true).up);
  // Stopping does not wait for a check that runs, which keeps what it uses alive.
  gate->Close();
  const int calls = gate->Calls();
  while (gate->Calls() == calls) std::this_thread::sleep_for(1ms);
  watch.reset();
  gate->Open(std::nullopt);
  EXPECT_EQ(gate->MostRunning(), 1);
}

TEST(HealthWatch, ReasonsAreOneLine) {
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
