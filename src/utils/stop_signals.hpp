#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace utils {

/// While it lives the calling thread takes no signal, and so no thread it starts meanwhile: for
/// threads started before StopSignals blocks the stop signals, which would otherwise take a
/// stop signal's default action (the process's end) in their waiter's place.
class NoSignalsHere {
 public:
  NoSignalsHere();
  ~NoSignalsHere();
  NoSignalsHere(const NoSignalsHere&) = delete;
  NoSignalsHere& operator=(const NoSignalsHere&) = delete;

 private:
  sigset_t before_;
};

/// The process's stop signals (SIGTERM, SIGINT, SIGHUP) and their one waiter, which `main`
/// makes before it starts any other thread. The first signal begins a stop; a second one, or
/// the stop running past the time it asked for, ends the process at once. A stop signal that
/// was ignored when the process started (`nohup`, `trap '' INT`, a background job of a script)
/// stays ignored.
class StopSignals {
 public:
  struct Handlers {
    /// Called on the first signal with its number, on the waiter's thread: begins the stop
    /// without waiting for it, and returns the longest the stop may take.
    std::function<std::chrono::milliseconds(int signal)> stop;
    /// Called before the process ends at once (a second signal, or the stop's time ran out):
    /// writes what is gathered, within a short bound.
    std::function<void()> now;
  };

  /// Blocks the stop signals that are not ignored in the calling thread (threads started later
  /// inherit that) and waits for them on a thread of its own.
  explicit StopSignals(Handlers handlers);
  /// Stops waiting; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The signal that began the stop; 0 before one came. Readable from any thread.
  int Received() const { return received_.load(); }

  /// Ends the process by `signal`, as the signal's default action would. As process 1, where
  /// the kernel ignores such a signal, by exit status 128 + `signal`, the shells' convention.
  /// Either way without clean-up.
  [[noreturn]] static void EndBy(int signal);

 private:
  void Wait();
  // The next stop signal within `timeout` (negative: no limit); 0 when the time ran out, -1
  // when the destructor asked the waiter to end.
  int Next(int timeout_ms);

  Handlers handlers_;
  std::atomic<int> received_ = 0;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // written by the destructor
  std::thread waiter_;
};

/// "SIGTERM", "SIGINT", "SIGHUP", else "signal N".
std::string SignalName(int signal);

}  // namespace utils
