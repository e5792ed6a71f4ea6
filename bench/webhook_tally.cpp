// webhook-tally: what became of the events that webhook-load had acknowledged, read from the
// services' standard output (their task lines) for bench/run's durable store scenarios.
//
//   webhook-tally --acks FILE[,FILE...] --lines FILE[,FILE...] [--until FILE --max-wait S]
//                 [--min-wait S] [--late-ms MS]
//   webhook-tally --print ids --acks FILE[,FILE...]
//
// The first form follows the output files as they grow (a file may not exist yet, and a
// restarted service appends to its slot's), noting when each event's task line first appeared
// and how often. With --until it waits for that file to appear (the load has ended), then reads
// the acknowledgements and follows the output until every acknowledged event has its line or S
// seconds have passed, and in any case for --min-wait seconds (a repeat run after a lapsed
// lease comes later than the first). It prints "RESULT acked_bodies=N acked_events=N with_line=N missing=N
// twice=N twice_acked=N lines=N late=N late_max_ms=N late_p50_ms=N waited_ms=N": distinct
// events acknowledged, those with a task line and without, events whose line appeared more than
// once (ran twice), task lines in all, and the acknowledged events whose line came more than MS
// (default 2000) after their acknowledgement, with how long those took. The second form prints
// the webhookEventId of every acknowledged event, one a line, for a query of the store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool.hpp"
#include "webhook_events.hpp"

namespace {

using namespace std::chrono_literals;
using webhookevents::EventName;

[[noreturn]] void Fail(const std::string& text) { benchtool::Fail("webhook-tally", text); }

using benchtool::UnixMs;

std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

// Per generator, per sequence number: when the event's line first appeared and how often, and
// when it was acknowledged (milliseconds after `base`, plus one; 0: never).
class Ledger {
 public:
  explicit Ledger(std::int64_t base) : base_(base) {}

  void SawLine(const EventName& name, std::int64_t nowMs) {
    Slot& slot = At(name);
    if (slot.lines == 0) slot.firstLine = Offset(nowMs);
    if (slot.lines < 255) ++slot.lines;
    ++lines_;
  }

  void Acked(const EventName& name, std::int64_t ackMs) {
    Slot& slot = At(name);
    if (slot.acked == 0) slot.acked = Offset(ackMs);
  }

  // Whether every acknowledged event has its line.
  bool Complete() const {
    for (const auto& slots : generators_)
      for (const Slot& slot : slots)
        if (slot.acked != 0 && slot.lines == 0) return false;
    return true;
  }

  void Print(std::uint64_t ackedBodies, std::int64_t lateMs, std::int64_t waitedMs) const {
    std::uint64_t acked = 0, withLine = 0, twice = 0, twiceAcked = 0;
    std::vector<std::int64_t> late;
    for (const auto& slots : generators_) {
      for (const Slot& slot : slots) {
        if (slot.lines > 1) ++twice;
        if (slot.acked == 0) continue;
        ++acked;
        if (slot.lines > 1) ++twiceAcked;
        if (slot.lines == 0) continue;
        ++withLine;
        std::int64_t took = static_cast<std::int64_t>(slot.firstLine) - slot.acked;
        if (took > lateMs) late.push_back(took);
      }
    }
    std::sort(late.begin(), late.end());
    std::printf(
        "RESULT acked_bodies=%llu acked_events=%llu with_line=%llu missing=%llu twice=%llu "
        "twice_acked=%llu lines=%llu late=%zu late_max_ms=%lld late_p50_ms=%lld waited_ms=%lld\n",
        static_cast<unsigned long long>(ackedBodies), static_cast<unsigned long long>(acked),
        static_cast<unsigned long long>(withLine),
        static_cast<unsigned long long>(acked - withLine), static_cast<unsigned long long>(twice),
        static_cast<unsigned long long>(twiceAcked), static_cast<unsigned long long>(lines_),
        late.size(), static_cast<long long>(late.empty() ? 0 : late.back()),
        static_cast<long long>(late.empty() ? 0 : late[late.size() / 2]),
        static_cast<long long>(waitedMs));
  }

 private:
  struct Slot {
    std::uint32_t firstLine = 0;
    std::uint32_t acked = 0;
    std::uint8_t lines = 0;
  };

  Slot& At(const EventName& name) {
    if (name.generator > 4096 || name.seq > (1ULL << 34)) Fail("an event number out of range");
    if (generators_.size() <= name.generator) generators_.resize(name.generator + 1);
    auto& slots = generators_[name.generator];
    if (slots.size() <= name.seq) slots.resize(std::max<std::size_t>(name.seq + 1, slots.size() * 3 / 2));
    return slots[name.seq];
  }

  std::uint32_t Offset(std::int64_t ms) const {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(ms - base_, 0) + 1);
  }

  std::int64_t base_;
  std::uint64_t lines_ = 0;
  std::vector<std::vector<Slot>> generators_;
};

// One output file read as it grows; the task lines have no line break, so a line cut at the end
// of a read waits for the rest.
class FollowedFile {
 public:
  explicit FollowedFile(std::string path) : path_(std::move(path)) {}

  void ReadNew(Ledger& ledger) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset_));
      if (n <= 0) break;
      offset_ += static_cast<std::size_t>(n);
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
      Scan(ledger);
    }
    ::close(fd);
  }

 private:
  void Scan(Ledger& ledger) {
    const std::string_view prefix = webhookevents::kTaskLinePrefix;
    std::int64_t now = UnixMs();
    std::size_t at = 0;
    for (;;) {
      std::size_t start = pending_.find(prefix, at);
      if (start == std::string::npos) {
        // Keep what may be the start of a prefix cut by the read.
        at = pending_.size() > prefix.size() ? pending_.size() - prefix.size() : 0;
        break;
      }
      std::size_t close = pending_.find(')', start + prefix.size());
      if (close == std::string::npos) {
        at = start;
        break;
      }
      auto type = std::string_view(pending_).substr(start + prefix.size(), close - start - prefix.size());
      if (auto name = webhookevents::ParseType(type)) ledger.SawLine(*name, now);
      at = close + 1;
    }
    pending_.erase(0, at);
  }

  std::string path_;
  std::size_t offset_ = 0;
  std::string pending_;
};

// Reads the acknowledgement logs, calling `onEvent(name, ackMs)` for each event and
// `onStart(generator, startMs)` for each log's first line; returns the bodies acknowledged.
template <typename OnStart, typename OnEvent>
std::uint64_t ReadAcks(const std::vector<std::string>& paths, OnStart onStart, OnEvent onEvent) {
  std::uint64_t bodies = 0;
  for (const std::string& path : paths) {
    std::ifstream file(path);
    if (!file) continue;
    for (std::string line; std::getline(file, line);) {
      std::istringstream fields(line);
      if (line.rfind("S ", 0) == 0) {
        std::string s;
        std::uint32_t generator = 0;
        std::uint64_t startMs = 0;
        fields >> s >> generator >> startMs;
        onStart(generator, startMs);
        continue;
      }
      std::int64_t ackMs = 0;
      EventName name;
      if (!(fields >> ackMs >> name.generator)) continue;
      ++bodies;
      while (fields >> name.seq) onEvent(name, ackMs);
    }
  }
  return bodies;
}

int PrintIds(const std::vector<std::string>& acks) {
  std::map<std::uint32_t, std::uint64_t> starts;
  std::string out;
  ReadAcks(
      acks, [&](std::uint32_t generator, std::uint64_t startMs) { starts[generator] = startMs; },
      [&](const EventName& name, std::int64_t) {
        webhookevents::AppendEventId(out, starts[name.generator], name);
        out += '\n';
        if (out.size() > (1 << 16)) {
          std::fwrite(out.data(), 1, out.size(), stdout);
          out.clear();
        }
      });
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = benchtool::ParseOptions("webhook-tally", argc, argv);
  std::vector<std::string> acks = SplitCommas(options["acks"]);
  if (acks.empty()) Fail("--acks is needed");
  if (options["print"] == "ids") return PrintIds(acks);
  std::vector<FollowedFile> outputs;
  for (const std::string& path : SplitCommas(options["lines"])) outputs.emplace_back(path);
  if (outputs.empty()) Fail("--lines is needed");
  const std::string until = options["until"];
  const auto maxWait = std::chrono::milliseconds(
      static_cast<long>(1000 * std::atof(options.count("max-wait") ? options["max-wait"].c_str() : "0")));
  const auto minWait = std::chrono::milliseconds(
      static_cast<long>(1000 * std::atof(options.count("min-wait") ? options["min-wait"].c_str() : "0")));
  const std::int64_t lateMs = options.count("late-ms") ? std::atoll(options["late-ms"].c_str()) : 2000;

  Ledger ledger(UnixMs());
  auto readAll = [&] {
    for (FollowedFile& file : outputs) file.ReadNew(ledger);
  };
  // Follow the output until the load has ended.
  struct stat ignored;
  while (!until.empty() && ::stat(until.c_str(), &ignored) != 0) {
    readAll();
    std::this_thread::sleep_for(50ms);
  }
  std::int64_t ended = UnixMs();
  std::uint64_t bodies = ReadAcks(
      acks, [](std::uint32_t, std::uint64_t) {},
      [&](const EventName& name, std::int64_t ackMs) { ledger.Acked(name, ackMs); });
  // Then until every acknowledged event has run, within the bound.
  const auto waitStart = std::chrono::steady_clock::now();
  for (auto deadline = waitStart + std::max(maxWait, minWait);;) {
    readAll();
    auto now = std::chrono::steady_clock::now();
    if ((ledger.Complete() && now >= waitStart + minWait) || now >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  ledger.Print(bodies, lateMs, UnixMs() - ended);
  return 0;
}
