#pragma once

// What bench's command-line tools share: "--name value" options, the one way they end on a
// wrong argument or a failure, the wall clock their logs compare on, and the wait for the end of
// a load.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <signal.h>
#include <string>

namespace benchtool {

/// Prints "TOOL: TEXT" on standard error and ends with status 2 (the tool could not run).
[[noreturn]] inline void Fail(const char* tool, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", tool, text.c_str());
  std::exit(2);
}

/// "--name value" pairs by name (without the dashes); a flag given without a value is an error.
inline std::map<std::string, std::string> ParseOptions(const char* tool, int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) Fail(tool, "bad argument " + name);
    options[name.substr(2)] = argv[i + 1];
  }
  return options;
}

/// The wall clock in Unix milliseconds: what the logs of two processes are compared on.
inline std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Waits until `deadline`, or less when one of `signals` (blocked in every thread) arrives.
inline void WaitForStopSignal(std::chrono::steady_clock::time_point deadline, const sigset_t& signals) {
  using Clock = std::chrono::steady_clock;
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                  static_cast<long>(left.count() % 1'000'000'000)};
    if (::sigtimedwait(&signals, nullptr, &wait) > 0) return;
  }
}

}  // namespace benchtool
