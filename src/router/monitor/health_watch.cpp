#include "router/monitor/health_watch.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace monitor {

struct HealthWatch::State {
  Check check;
  Timing timing;
  std::string timeout_reason;

  mutable std::mutex mu;
  std::condition_variable changed;  // a check finished, or the watch stops
  bool stopping = false;
  bool checking = false;  // a check runs, since `started`
  Clock::time_point started;
  Health last{false, "not checked yet", std::nullopt};

  // The word as a reader finds it: a check past its deadline has timed out, whatever it does.
  Health Current(Clock::time_point now) const {
    const Clock::time_point deadline = started + timing.timeout;
    if (checking && now >= deadline) return Health{false, timeout_reason, deadline};
    return last;
  }

  // Begins a check; the first begins with the watch, so that its deadline is known at once.
  void Begin() {
    checking = true;
    started = Clock::now();
  }

  // Checks every interval until the watch stops.
  void Run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      lock.unlock();
      std::optional<std::string> reason = check(started + timing.timeout);
      lock.lock();
      checking = false;
      last =
          reason ? Health{false, std::move(*reason), Clock::now()} : Health{true, {}, Clock::now()};
      changed.notify_all();
      changed.wait_until(lock, started + timing.interval, [&] { return stopping; });
      if (!stopping) Begin();
    }
  }
};

HealthWatch::HealthWatch(Check check, Timing timing, std::string timeout_reason)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->timing = timing;
  state_->timeout_reason = std::move(timeout_reason);
  state_->Begin();
  thread_ = std::thread([state = state_] { state->Run(); });
}

HealthWatch::~HealthWatch() {
  bool checking = false;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    checking = state_->checking;
    state_->changed.notify_all();
  }
  // Between checks the thread sees `stopping` at once; in one, it may be held for long.
  if (checking) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void HealthWatch::AwaitFirstWord() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_until(lock, state_->started + state_->timing.timeout,
                             [&] { return state_->last.at.has_value() || state_->stopping; });
}

Health HealthWatch::Last() const {
  std::lock_guard lock(state_->mu);
  return state_->Current(Clock::now());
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
