/*
 * Gathers the process's CPU time, memory, descriptors and start time from system calls and /proc,
 * and writes them as metric families. A reader whose source cannot be read or parsed gives no
 * value, and WriteProcessMetrics then leaves that family out, so that a scrape does not see a
 * false 0. ProcessReader finds the start time once, when it is built, and takes the other figures
 * anew at each Read, except that a listing of the descriptors may be reused for a while.
 */
#include "router/monitor/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "utils/text.hpp"

namespace monitor {
namespace {

// Reads to the end of the stream instead of asking for the size first, since files in /proc
// commonly report a size of 0.
std::optional<std::string> ReadWhole(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name, which is in parentheses and may hold
// blanks and parentheses itself: field 3 (state) comes first.
std::optional<std::string_view> FieldsAfterName(std::string_view self_stat) {
  // The last parenthesis ends the name: in "7 (a) b) S 1" it is the one after b, and skipping it
  // and the blank leaves "S 1". The bound keeps substr from throwing on a text cut short.
  std::size_t close = self_stat.rfind(')');
  if (close == std::string_view::npos || close + 2 > self_stat.size()) return std::nullopt;
  return self_stat.substr(close + 2);
}

// The field numbered `number` (from 1, as proc(5) counts) of /proc/self/stat.
std::optional<std::string> StatField(std::string_view self_stat, int number) {
  std::optional<std::string_view> rest = FieldsAfterName(self_stat);
  if (!rest || number < 3) return std::nullopt;
  std::istringstream fields{std::string(*rest)};
  std::string field;
  // The rest starts at field 3, so field 22 is its 20th word; a text with fewer words gives
  // nothing.
  for (int i = 3; i <= number; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return field;
}

// Finds the boot time, in seconds since the epoch, in the text of /proc/stat. The blank in the
// prefix makes the whole key match, and the number starts right after it, at offset 6.
std::optional<std::uint64_t> BootTime(std::string_view proc_stat) {
  std::istringstream lines{std::string(proc_stat)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) return utils::ParseNumber<std::uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

// User and system time are added up over all threads of the process; 2 s and 500000 us count as
// 2.5.
std::optional<double> CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident and virtual size from /proc/self/statm, in pages.
void ReadMemory(ProcessFigures& figures) {
  std::optional<std::string> statm = ReadWhole("/proc/self/statm");
  if (!statm) return;
  std::istringstream fields(*statm);
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // Both numbers must parse before either figure is set, so the two sizes are present or absent
  // together.
  if (!(fields >> size >> resident)) return;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  figures.virtual_bytes = size * page;
  figures.resident_bytes = resident * page;
}

// What the kernel gives as the size of /proc/self/fd: from Linux 6.2 on, the number of open
// descriptors, at the cost of one stat; 0 (so nothing) before.
std::optional<std::uint64_t> OpenFdsByStat() {
  struct stat folder {};
  if (stat("/proc/self/fd", &folder) != 0 || folder.st_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(folder.st_size);
}

// Counts the entries one by one, so its cost grows with the number of open descriptors. Skipping
// names with a leading dot drops "." and "..".
std::optional<std::uint64_t> OpenFdsByListing() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // not the descriptor that reads the folder
}

// The soft limit, which is the one the kernel enforces when a descriptor is opened.
std::optional<std::uint64_t> MaxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

// Field 22 is the start in clock ticks since boot, so it is scaled to seconds and added to the
// boot time: boot 1000, 250 ticks at 100 per second give 1002.5. Refusing a rate of 0 or less
// avoids a division by zero and covers the -1 of a failed sysconf.
std::optional<double> StartTimeSeconds(std::string_view self_stat, std::string_view proc_stat,
                                       long ticks_per_second) {
  std::optional<std::string> start_field = StatField(self_stat, 22);
  if (!start_field || ticks_per_second <= 0) return std::nullopt;
  std::optional<std::uint64_t> ticks = utils::ParseNumber<std::uint64_t>(*start_field);
  std::optional<std::uint64_t> boot = BootTime(proc_stat);
  if (!ticks || !boot) return std::nullopt;
  return double(*boot) + double(*ticks) / double(ticks_per_second);
}

namespace {

std::optional<double> ReadStartTimeSeconds() {
  std::optional<std::string> self_stat = ReadWhole("/proc/self/stat");
  std::optional<std::string> proc_stat = ReadWhole("/proc/stat");
  if (!self_stat || !proc_stat) return std::nullopt;
  return StartTimeSeconds(*self_stat, *proc_stat, sysconf(_SC_CLK_TCK));
}

}  // namespace

// The cheap stat needs no lock. Only the fallback takes mu_, which guards last_ and listed_at_ and
// makes callers that arrive together share one listing.
std::optional<std::uint64_t> OpenFdCount::Now() {
  if (std::optional<std::uint64_t> count = OpenFdsByStat()) return count;
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A listing younger than kListingAge is reused; a failed one leaves last_ empty, so the next
  // call tries again whatever its age.
  if (!last_ || now - listed_at_ >= kListingAge) {
    last_ = OpenFdsByListing();
    listed_at_ = now;
  }
  return last_;
}

// The start time does not change while the process runs, so one read is enough; if that read
// fails, the figure stays absent for this reader's life.
ProcessReader::ProcessReader() : start_time_seconds_(ReadStartTimeSeconds()) {}

ProcessFigures ProcessReader::Read() {
  ProcessFigures figures;
  figures.cpu_seconds = CpuSeconds();
  ReadMemory(figures);
  figures.open_fds = open_fds_.Now();
  figures.max_fds = MaxFds();
  figures.start_time_seconds = start_time_seconds_;
  return figures;
}

void WriteProcessMetrics(MetricsText& out, const ProcessFigures& figures) {
  // Generic in `value` because the figures are optionals of different types: the type inside picks
  // the integer or the double overload of Sample. The test comes before Family, so an absent
  // figure leaves no header without a sample.
  auto gauge = [&out](const char* name, const char* type, const char* help, auto value) {
    if (!value) return;
    out.Family(name, type, help);
    out.Sample(name, {}, *value);
  };
  gauge("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        figures.cpu_seconds);
  gauge("process_open_fds", "gauge", "Number of open file descriptors.", figures.open_fds);
  gauge("process_max_fds", "gauge", "Maximum number of open file descriptors.", figures.max_fds);
  gauge("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
        figures.virtual_bytes);
  gauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        figures.resident_bytes);
  gauge("process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.", figures.start_time_seconds);
}

}  // namespace monitor
