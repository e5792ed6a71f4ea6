#include "router/monitor/process_metrics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(ProcessMetrics, StartTimeIsBootTimePlusTheStartTicks) {
  // A command name may hold blanks and parentheses: the fields count from the last ")".
  std::string self = "4242 (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 ";
  self += "12345 1000 50";  // field 22, the start, is 12345 ticks after boot
  const std::string proc = "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n";
  std::optional<double> start = monitor::StartTimeSeconds(self, proc, 100);
  ASSERT_TRUE(start);
  EXPECT_DOUBLE_EQ(*start, 1700000000 + 123.45);

  EXPECT_FALSE(monitor::StartTimeSeconds(self, "cpu 1 2 3\n", 100));  // no btime
  EXPECT_FALSE(monitor::StartTimeSeconds("4242 (short) S 1 2", proc, 100));
}

TEST(ProcessMetrics, FiguresFollowTheProcess) {
  // Readers of their own: a listed count is kept for a second.
  monitor::ProcessReader first_reader, second_reader;
  monitor::ProcessFigures before = first_reader.Read();
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  monitor::ProcessFigures after = second_reader.Read();
  close(fd);

  ASSERT_TRUE(before.open_fds && after.open_fds);
  EXPECT_EQ(*after.open_fds, *before.open_fds + 1);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(after.max_fds, limit.rlim_cur);
  ASSERT_TRUE(after.resident_bytes && after.virtual_bytes && after.cpu_seconds);
  EXPECT_GT(*after.resident_bytes, 0u);
  EXPECT_GE(*after.virtual_bytes, *after.resident_bytes);
  // Started before now, and not before the machine booted a year ago or so.
  ASSERT_TRUE(after.start_time_seconds);
  EXPECT_EQ(first_reader.Read().start_time_seconds, after.start_time_seconds);
  const double now = double(time(nullptr));
  EXPECT_LE(*after.start_time_seconds, now + 1);
  EXPECT_GT(*after.start_time_seconds, now - 400 * 86400.0);
}

}  // namespace
