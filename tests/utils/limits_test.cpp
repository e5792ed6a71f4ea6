#include "utils/limits.hpp"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(OpenFileTarget, RaisesToTheHardLimitUpToTheCeilingAndNeverLowers) {
  struct Case {
    rlim_t soft, hard, want;
  };
  const Case cases[] = {
      {1024, 4096, 4096},            // a shell's soft limit under a modest hard one
      {1024, 524288, 65536},         // systemd's default hard limit: capped
      {1024, RLIM_INFINITY, 65536},  // unlimited hard limit
      {256, 256, 256},               // nothing to raise
      {65536, 65536, 65536},         // the unit's LimitNOFILE=65536
      {100000, 1048576, 100000},     // an operator's higher soft limit stays
      {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenFileTarget(c.soft, c.hard), c.want) << c.soft << "/" << c.hard;
  }
}

// Restores the test process's open-file limits at the end of the scope.
struct SavedLimits {
  SavedLimits() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~SavedLimits() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST(RaiseOpenFileLimit, LiftsALowSoftLimitOfThisProcess) {
  SavedLimits restore;
  if (restore.saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = restore.saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  ASSERT_FALSE(RaiseOpenFileLimit());
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, OpenFileTarget(256, restore.saved.rlim_max));
  EXPECT_EQ(now.rlim_max, restore.saved.rlim_max);
  // A second call finds nothing to do.
  EXPECT_FALSE(RaiseOpenFileLimit());
}

}  // namespace
}  // namespace utils
