#include "router/monitor/readiness.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace monitor {

struct Readiness::State {
  Check check;
  std::chrono::steady_clock::duration timeout;
  std::string timeout_reason;

  std::mutex mu;
  std::condition_variable finished;
  bool running = false;
  std::uint64_t generation = 0;                    // checks started
  std::chrono::steady_clock::time_point deadline;  // of the running check
  Verdict last;                                    // of the last finished check
};

Readiness::Readiness(Check check, std::chrono::steady_clock::duration timeout,
                     std::string timeout_reason)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->timeout = timeout;
  state_->timeout_reason = std::move(timeout_reason);
}

Readiness::~Readiness() = default;

Verdict Readiness::Probe() {
  State& state = *state_;
  std::unique_lock lock(state.mu);
  if (!state.running) {
    state.running = true;
    ++state.generation;
    state.deadline = std::chrono::steady_clock::now() + state.timeout;
    // Detached: a check that hangs on the network must not hold up the probes or the
    // destructor; the thread keeps the state alive.
    std::thread([shared = state_] {
      std::optional<std::string> reason = shared->check();
      std::lock_guard done(shared->mu);
      shared->last = reason ? Verdict{false, std::move(*reason)} : Verdict{true, {}};
      shared->running = false;
      shared->finished.notify_all();
    }).detach();
  }
  const std::uint64_t mine = state.generation;
  const std::chrono::steady_clock::time_point deadline = state.deadline;
  // Finished: either no longer running, or a later check began (so this one finished).
  bool done = state.finished.wait_until(lock, deadline,
                                        [&] { return !state.running || state.generation != mine; });
  if (!done) return Verdict{false, state.timeout_reason};
  return state.last;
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
