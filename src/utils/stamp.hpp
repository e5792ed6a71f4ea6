#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string_view>

namespace utils {

/// The clocks as of their last tick (a few milliseconds ago), which reads in a fifth of the time
/// a precise reading takes: for what an I/O thread reads several times per request and needs
/// only to a tick, deadlines of seconds, gaps of tens of milliseconds, stamps to the second.
/// Linux's coarse clocks are the precise ones, read at the tick, so that a coarse reading is
/// never later than a precise one taken after it.
std::chrono::steady_clock::time_point CoarseSteadyNow();
std::chrono::system_clock::time_point CoarseWallNow();

/// A formatted time stamp, held by value.
struct StampText {
  std::array<char, 32> chars{};
  std::size_t size = 0;

  std::string_view View() const { return {chars.data(), size}; }
  operator std::string_view() const { return View(); }
};

/// The last second an I/O thread formatted, since localtime_r takes a lock inside the C
/// library; kept in the thread's utils::ThreadState.
struct StampCache {
  std::time_t second = -1;
  StampText text;
};

/// `when` in the local time zone as "YYYY/MM/DD - hh:mm:ss" (four-digit year, two-digit fields,
/// 24-hour clock), as the access log and the failure reports write it. An I/O thread formats
/// each second once (its utils::ThreadState's cache); another thread formats every call.
StampText LocalStamp(std::chrono::system_clock::time_point when);

}  // namespace utils
