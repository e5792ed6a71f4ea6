#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace monitor {

/// The answer of a readiness probe: ready, or the one-line reason why not.
struct Verdict {
  bool ready = false;
  std::string reason;  // empty when ready
};

/// Tells whether the service can serve, from memory: a check (for the service, "select 1" on a
/// database connection of its own) runs in the background, every `interval` while probes come,
/// and Probe() answers at once with the verdict of the last check that finished. A check still
/// running at its deadline is abandoned and counts as "not ready"; while it runs on, one more
/// check may start, never a third, so that a dependency that hangs costs no pile of threads or
/// connections, and the probes' own thread never waits for it.
class Readiness {
 public:
  using Clock = std::chrono::steady_clock;
  /// What a check returns: nothing when the dependency answered, else the reason it did not.
  /// It should give up at `deadline`; one that does not is abandoned there all the same.
  using Check = std::function<std::optional<std::string>(Clock::time_point deadline)>;

  struct Timing {
    /// How long a check may take.
    Clock::duration timeout = std::chrono::seconds(1);
    /// How often a check starts while probes come (one that took longer is followed at once).
    Clock::duration interval = std::chrono::milliseconds(500);
    /// How long after the last probe the checks go on; then they rest until the next probe.
    Clock::duration rest_after = std::chrono::seconds(30);
  };

  /// Starts checking at once, on a thread of its own; probes answer "not ready" with
  /// `timeout_reason` for a check abandoned at its deadline.
  Readiness(Check check, Timing timing, std::string timeout_reason);
  /// Stops the checks; one still in progress ends on its own, holding nothing of this object.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  /// Waits until the first check has finished or been abandoned: so that the first probe finds a
  /// verdict of its own (a probe before gets "not ready" with a reason that says so).
  void AwaitFirstVerdict();

  /// The last verdict; never waits. Callable from any thread.
  Verdict Probe();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the check threads, which may outlive this
  std::thread scheduler_;
};

/// The reason a database check gives for the client's error, if there is one: "database: "
/// and the error's text on one line.
std::optional<std::string> DatabaseReason(const std::optional<std::string>& client_error);

/// Makes `text` one line: each run of white space (line breaks, tabs, blanks) becomes one
/// blank, and the ends are trimmed.
std::string OneLine(std::string_view text);

}  // namespace monitor
