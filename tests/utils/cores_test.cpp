#include "utils/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

// Pinned as by `taskset -c N`, the count is that of the pinned set, not the machine's.
TEST(UsableCores, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(utils::UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned pinned = utils::UsableCores();
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
