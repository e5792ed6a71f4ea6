/*
 * Compares the metrics writer's output with exact strings, so a changed escape, label order, space
 * or line end fails a test. Each page is built in memory by a fresh MetricsText and holds just
 * what that test wrote.
 */
#include "router/monitor/metrics_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace {

using monitor::MetricsText;

TEST(MetricsText, EscapesLabelValuesAndHelpAsTheFormatAsks) {
  MetricsText out;
  out.Family("t_total", "counter", "Help with \\ and a\nline break; \"quotes\" stay.");
  // With no labels the name stands bare, without empty braces.
  out.Sample("t_total", {}, std::uint64_t{0});
  // A label value has its quote escaped as well as the backslash and newline, since quotes delimit
  // it.
  out.Sample("t_total", {{"route", "/a\"b\\c\nd"}, {"code", "200"}}, std::uint64_t{7});
  EXPECT_EQ(out.Text(),
            "# HELP t_total Help with \\\\ and a\\nline break; \"quotes\" stay.\n"
            "# TYPE t_total counter\n"
            "t_total 0\n"
            "t_total{route=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 7\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndAtInf) {
  MetricsText out;
  const std::array<double, 3> bounds{0.001, 0.5, 2.5};
  const std::array<std::uint64_t, 4> counts{2, 0, 3, 1};  // the last one lies above 2.5
  // Counts go in per bucket and come out as running totals: 2, 2+0=2, 2+3=5, 5+1=6; the last is
  // both +Inf and _count.
  out.Histogram("d_seconds", {{"route", "/"}}, bounds, counts, 4.25);
  EXPECT_EQ(out.Text(),
            "d_seconds_bucket{route=\"/\",le=\"0.001\"} 2\n"
            "d_seconds_bucket{route=\"/\",le=\"0.5\"} 2\n"
            "d_seconds_bucket{route=\"/\",le=\"2.5\"} 5\n"
            "d_seconds_bucket{route=\"/\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{route=\"/\"} 4.25\n"
            "d_seconds_count{route=\"/\"} 6\n");
}

TEST(MetricsText, ValuesReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  // Small values switch to an exponent of at least two digits: 0.0001 stays plain, 1e-7 becomes
  // 1e-07.
  const Case cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {1712345678.25, "1.71234567825e+09"},  // as Go's client writes it
      {1e-7, "1e-07"},
      {0.0001, "0.0001"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(monitor::FormatValue(c.value), c.text);
}

}  // namespace
