#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "router/monitor/metrics_text.hpp"

namespace monitor {

/// What the kernel says of this process, as the standard process metrics report it. A figure
/// that cannot be read stays empty and its metric is left out.
struct ProcessFigures {
  std::optional<double> cpu_seconds;            // user and system time
  std::optional<std::uint64_t> resident_bytes;  // resident set size
  std::optional<std::uint64_t> virtual_bytes;   // virtual memory size
  std::optional<std::uint64_t> open_fds;        // open file descriptors
  std::optional<std::uint64_t> max_fds;         // the soft limit on them
  std::optional<double> start_time_seconds;     // since the Unix epoch
};

/// The number of descriptors the process has open, counted cheaply: by the kernel where it
/// tells (Linux 6.2 on: the size of /proc/self/fd), else by listing /proc/self/fd, about 3 µs a
/// descriptor (33 ms at 9,800), at most once a second, so that a burst of scrapes pays for one
/// listing, not one each. Callable from any thread.
class OpenFdCount {
 public:
  /// How old a listed count may be.
  static constexpr std::chrono::seconds kListingAge{1};
  std::optional<std::uint64_t> Now();

 private:
  std::mutex mu_;
  std::optional<std::uint64_t> last_;  // guarded by mu_, like listed_at_
  std::chrono::steady_clock::time_point listed_at_;
};

/// Reads the figures of the calling process from /proc and the resource limits, at each scrape
/// but for the start time, read once: it never changes, and /proc/stat, where the boot time is,
/// is the dearest file of all to read (a line per interrupt and per core).
class ProcessReader {
 public:
  ProcessReader();
  ProcessFigures Read();

 private:
  OpenFdCount open_fds_;
  const std::optional<double> start_time_seconds_;
};

/// The start time in seconds since the epoch, from the start field of /proc/self/stat (clock
/// ticks after boot) and the boot time "btime" of /proc/stat; empty when either text lacks it.
std::optional<double> StartTimeSeconds(std::string_view self_stat, std::string_view proc_stat,
                                       long ticks_per_second);

/// Writes the process_* families of the figures that are present.
void WriteProcessMetrics(MetricsText& out, const ProcessFigures& figures);

}  // namespace monitor
