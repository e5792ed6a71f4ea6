#include "utils/stamp.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "utils/thread_state.hpp"

namespace utils {
namespace {

StampText Format(std::time_t second) {
  std::tm local{};
  localtime_r(&second, &local);
  StampText text;
  int written = std::snprintf(
      text.chars.data(), text.chars.size(), "%04d/%02d/%02d - %02d:%02d:%02d", local.tm_year + 1900,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  text.size = written < 0 ? 0 : std::min<std::size_t>(written, text.chars.size() - 1);
  return text;
}

template <class Clock>
typename Clock::time_point CoarseNow(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  const auto since_epoch = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(since_epoch));
}

}  // namespace

// libstdc++'s steady_clock is CLOCK_MONOTONIC and its system_clock CLOCK_REALTIME.
std::chrono::steady_clock::time_point CoarseSteadyNow() {
  return CoarseNow<std::chrono::steady_clock>(CLOCK_MONOTONIC_COARSE);
}

std::chrono::system_clock::time_point CoarseWallNow() {
  return CoarseNow<std::chrono::system_clock>(CLOCK_REALTIME_COARSE);
}

StampText LocalStamp(std::chrono::system_clock::time_point when) {
  std::time_t second = std::chrono::system_clock::to_time_t(when);
  ThreadState* state = ThreadState::Current();
  if (state == nullptr) return Format(second);
  StampCache& cache = state->stamps;
  if (cache.second != second) {
    cache.text = Format(second);
    cache.second = second;
  }
  return cache.text;
}

}  // namespace utils
