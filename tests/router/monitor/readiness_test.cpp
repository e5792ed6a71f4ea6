#include "router/monitor/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using monitor::Readiness;
using monitor::Verdict;
using namespace std::chrono_literals;

// A check that blocks until released and then answers what it was told; counts its calls.
// Each check holds the gate, which a check thread may outlive the test with.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  Readiness::Check Check() {
    return [self = shared_from_this()]() -> std::optional<std::string> {
      ++self->calls;
      std::unique_lock lock(self->mu_);
      self->released_.wait(lock, [&] { return self->open_; });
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
  std::atomic<int> calls = 0;

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = false;
  std::optional<std::string> answer_;
};

TEST(Readiness, ProbesDuringACheckShareIt) {
  auto gate_holder = std::make_shared<Gate>();
  Gate& gate = *gate_holder;
  Readiness readiness(gate.Check(), 30s, "timed out");
  std::atomic<int> entered = 0;
  std::vector<Verdict> verdicts(8);
  std::vector<std::thread> probes;
  for (Verdict& verdict : verdicts) {
    probes.emplace_back([&] {
      ++entered;
      verdict = readiness.Probe();
    });
  }
  while (entered < 8) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);  // let the last ones reach their wait
  gate.Open(std::nullopt);
  for (std::thread& probe : probes) probe.join();
  EXPECT_EQ(gate.calls, 1);
  for (const Verdict& verdict : verdicts) EXPECT_TRUE(verdict.ready) << verdict.reason;
}

TEST(Readiness, EveryProbeAfterACheckStartsAFreshOne) {
  auto gate_holder = std::make_shared<Gate>();
  Gate& gate = *gate_holder;
  Readiness readiness(gate.Check(), 30s, "timed out");
  gate.Open("database: connection refused");
  Verdict down = readiness.Probe();
  EXPECT_FALSE(down.ready);
  EXPECT_EQ(down.reason, "database: connection refused");
  gate.Open(std::nullopt);
  EXPECT_TRUE(readiness.Probe().ready);
  EXPECT_EQ(gate.calls, 2);
}

TEST(Readiness, AHungCheckCostsProbesItsDeadlineOnceAndIsNotRepeated) {
  auto gate_holder = std::make_shared<Gate>();
  Gate& gate = *gate_holder;
  auto readiness = std::make_unique<Readiness>(gate.Check(), 500ms, "database: no answer");
  Verdict first = readiness->Probe();
  EXPECT_FALSE(first.ready);
  EXPECT_EQ(first.reason, "database: no answer");
  // The check still hangs: the next probe answers at once, without a second check.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readiness->Probe().reason, "database: no answer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(gate.calls, 1);
  // Once it returns, a probe checks afresh and sees the database back.
  gate.Open(std::nullopt);
  while (gate.calls == 1 && !readiness->Probe().ready) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(readiness->Probe().ready);
  // A check that outlives its Readiness keeps what it uses alive.
  gate.Close();
  EXPECT_FALSE(readiness->Probe().ready);
  readiness.reset();
  gate.Open(std::nullopt);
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
