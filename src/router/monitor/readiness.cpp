#include "router/monitor/readiness.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace monitor {

namespace {

// A check still running at its deadline may go on; one more may start beside it, not more.
constexpr int kMostInFlight = 2;

}  // namespace

struct Readiness::State {
  Check check;
  Timing timing;
  std::string timeout_reason;

  std::mutex mu;
  std::condition_variable changed;  // a check finished, a probe came, or the scheduler stops
  bool stopping = false;
  int in_flight = 0;
  std::uint64_t started = 0;   // checks started; the number names a check
  std::uint64_t verdict_of = 0;  // the check whose verdict `last` is (0: none yet)
  Verdict last{false, "not checked yet"};
  Clock::time_point last_probe;

  // Records the verdict of check `number`, unless a later check's is there already.
  void Record(std::uint64_t number, Verdict verdict) {
    if (number <= verdict_of) return;
    verdict_of = number;
    last = std::move(verdict);
    changed.notify_all();
  }

  // Starts check `number` on a thread of its own, detached: a check that hangs must hold up
  // neither the scheduler nor the destructor; the thread keeps the state alive.
  void Launch(std::uint64_t number, Clock::time_point deadline, std::shared_ptr<State> self) {
    ++in_flight;
    std::thread([self = std::move(self), number, deadline] {
      std::optional<std::string> reason = self->check(deadline);
      std::lock_guard done(self->mu);
      --self->in_flight;
      self->Record(number, reason ? Verdict{false, std::move(*reason)} : Verdict{true, {}});
    }).detach();
  }

  // Checks while probes come, until the destructor says stop.
  void Schedule(const std::shared_ptr<State>& self) {
    std::unique_lock lock(mu);
    while (!stopping) {
      const Clock::time_point start = Clock::now();
      const Clock::time_point deadline = start + timing.timeout;
      if (in_flight < kMostInFlight) {
        const std::uint64_t number = ++started;
        Launch(number, deadline, self);
        bool finished = changed.wait_until(lock, deadline,
                                           [&] { return stopping || verdict_of >= number; });
        if (!finished) Record(number, Verdict{false, timeout_reason});
      }
      changed.wait_until(lock, start + timing.interval, [&] { return stopping; });
      // Rest while nobody asks.
      changed.wait(lock, [&] { return stopping || Clock::now() - last_probe < timing.rest_after; });
    }
  }
};

Readiness::Readiness(Check check, Timing timing, std::string timeout_reason)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->timing = timing;
  state_->timeout_reason = std::move(timeout_reason);
  state_->last_probe = Clock::now();
  scheduler_ = std::thread([state = state_] { state->Schedule(state); });
}

Readiness::~Readiness() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  scheduler_.join();
}

void Readiness::AwaitFirstVerdict() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->verdict_of != 0 || state_->stopping; });
}

Verdict Readiness::Probe() {
  std::lock_guard lock(state_->mu);
  const bool resting = Clock::now() - state_->last_probe >= state_->timing.rest_after;
  state_->last_probe = Clock::now();
  if (resting) state_->changed.notify_all();
  return state_->last;
}

std::string OneLine(std::string_view text) {
  std::string line;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      gap = true;
      continue;
    }
    if (gap && !line.empty()) line += ' ';
    gap = false;
    line += c;
  }
  return line;
}

std::optional<std::string> DatabaseReason(const std::optional<std::string>& client_error) {
  if (!client_error) return std::nullopt;
  return "database: " + OneLine(*client_error);
}

}  // namespace monitor
