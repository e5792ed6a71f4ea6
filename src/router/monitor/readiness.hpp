#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

/// The answer of a readiness probe: ready, or the one-line reason why not.
struct Verdict {
  bool ready = false;
  std::string reason;  // empty when ready
};

/// Tells whether the service can serve: runs a check (for the service, "select 1" through the
/// database pool) on a thread of its own and waits a bounded time for it. A probe that comes
/// while a check runs waits for that check instead of starting another, and never past the
/// check's own deadline, so that a database that hangs costs each probe at most the time-out
/// once and probes never pile up checks.
class Readiness {
 public:
  /// What a check returns: nothing when the dependency answered, else the reason it did not.
  using Check = std::function<std::optional<std::string>()>;

  /// `check` may block; `timeout` bounds how long a check may take before probes answer "not
  /// ready" with `timeout_reason`.
  Readiness(Check check, std::chrono::steady_clock::duration timeout, std::string timeout_reason);
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  /// Starts a check unless one runs, and waits for its result up to its deadline. Callable from
  /// any thread.
  Verdict Probe();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the check threads, which may outlive this
};

/// The reason a database check gives for the client's error, if there is one: "database: "
/// and the error's text on one line.
std::optional<std::string> DatabaseReason(const std::optional<std::string>& client_error);

/// Makes `text` one line: each run of white space (line breaks, tabs, blanks) becomes one
/// blank, and the ends are trimmed.
std::string OneLine(std::string_view text);

}  // namespace monitor
