#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace monitor {

/// The last word of a background check: up, or the one-line reason why not, and when it was
/// had.
struct Health {
  using Clock = std::chrono::steady_clock;
  bool up = false;
  std::string reason;  // empty when up
  /// When the check that said it ended, or its deadline passed; none before the first check.
  std::optional<Clock::time_point> at;
};

/// Watches a dependency (for the service, "select 1" on a database connection of its own) from
/// one thread of its own: a check every `interval`, one at a time, and Last() answers at once
/// with the word of the last one. A check still running at its deadline counts as down from
/// then on, with `timeout_reason`; the next starts only once it has returned, so that a check
/// that ignores its deadline (a host-name lookup that hangs, which no deadline reaches) costs
/// this one thread and nothing more, and the age of the last word shows it.
class HealthWatch {
 public:
  using Clock = Health::Clock;
  /// What a check returns: nothing when the dependency answered, else the reason it did not.
  /// It should give up at `deadline`.
  using Check = std::function<std::optional<std::string>(Clock::time_point deadline)>;

  struct Timing {
    /// How long a check may take.
    Clock::duration timeout = std::chrono::seconds(1);
    /// How often a check starts (one that took longer is followed at once).
    Clock::duration interval = std::chrono::seconds(1);
  };

  /// Starts checking at once.
  HealthWatch(Check check, Timing timing, std::string timeout_reason);
  /// Stops the checks without waiting for one that runs: its thread ends on its own once the
  /// check returns, holding nothing of this object.
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  /// Waits until the first check has finished or passed its deadline, so that the first reader
  /// finds a word of its own (one before gets "not checked yet").
  void AwaitFirstWord();

  /// The last word; never waits. Callable from any thread.
  Health Last() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

/// The reason a database check gives for the client's error, if there is one: "database: "
/// and the error's text on one line.
std::optional<std::string> DatabaseReason(const std::optional<std::string>& client_error);

/// Makes `text` one line: each run of white space (line breaks, tabs, blanks) becomes one
/// blank, and the ends are trimmed.
std::string OneLine(std::string_view text);

}  // namespace monitor
