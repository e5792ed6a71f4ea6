#include "utils/stamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "support/process.hpp"
#include "utils/thread_state.hpp"

namespace {

using namespace std::chrono_literals;

// 2019-01-06 15:04:05 UTC.
constexpr std::chrono::system_clock::time_point kInstant{std::chrono::seconds(1546787045)};

struct StampCase {
  const char* zone;
  std::chrono::system_clock::duration after;  // added to kInstant
  const char* stamp;
};

TEST(LocalStamp, WritesTheLocalDateAndTimeOfEachSecond) {
  const StampCase cases[] = {
      {"UTC0", 0s, "2019/01/06 - 15:04:05"},
      {"UTC0", 999ms, "2019/01/06 - 15:04:05"},  // the same second, from the cache
      {"UTC0", 1s, "2019/01/06 - 15:04:06"},     // the next second, formatted anew
      {"UTC0", -15h - 4min - 6s, "2019/01/05 - 23:59:59"},
      {"UTC0", 1h * 24 * 300, "2019/11/02 - 15:04:05"},
      {"JST-9", 9h, "2019/01/07 - 09:04:05"},  // nine hours ahead of UTC, across midnight
      {"EST5", 0s, "2019/01/06 - 10:04:05"},
  };
  auto check_cases = [&] {
    for (const StampCase& c : cases) {
      support::ScopedEnv zone("TZ", std::string(c.zone));
      tzset();
      EXPECT_EQ(utils::LocalStamp(kInstant + c.after).View(), c.stamp) << c.zone;
    }
    tzset();
  };
  // Off an I/O thread every call formats anew; on one, each second is formatted once.
  check_cases();
  utils::ThreadState state([] {});
  utils::ThreadState::Bind bound(state);
  check_cases();
}

// A coarse reading is the precise clock as of its last tick: between a precise reading before it
// (less a tick) and one after it. Another clock, or another unit, lands far outside.
TEST(CoarseClocks, ReadTheirPreciseClockToATick) {
  constexpr auto kTick = 20ms;  // a kernel's tick is 1 to 10 ms
  for (int i = 0; i < 1000; ++i) {
    const auto steady_before = std::chrono::steady_clock::now();
    const auto coarse_steady = utils::CoarseSteadyNow();
    const auto steady_after = std::chrono::steady_clock::now();
    ASSERT_LE(coarse_steady, steady_after);
    ASSERT_GE(coarse_steady, steady_before - kTick);

    const auto wall_before = std::chrono::system_clock::now();
    const auto coarse_wall = utils::CoarseWallNow();
    const auto wall_after = std::chrono::system_clock::now();
    ASSERT_LE(coarse_wall, wall_after);
    ASSERT_GE(coarse_wall, wall_before - kTick);
  }
}

}  // namespace
