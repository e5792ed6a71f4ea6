#pragma once

#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace utils {

/// Writes `text` and a line break to standard error in one write, with no prefix.
void LogLine(std::string_view text);

/// The logger's line form: the operands joined with one blank, then a line break.
template <class... Args>
void Logln(const Args&... args) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << args, first = false), ...);
  LogLine(line.str());
}

/// The fatal path: what the calling thread has gathered for standard output (its
/// utils::ThreadState's batch), then `text` and a line break on standard error, then exit
/// status 1 at once, without any further clean-up.
[[noreturn]] void Fatal(std::string_view text);

/// Writes `text` to standard output whole: one write to standard output at a time in the whole
/// process, so that no other thread's output comes between its bytes, whatever its length and
/// however slowly a pipe is read. Written at once, unless the calling thread has a
/// utils::ThreadState, whose batch gathers it.
void WriteStdout(std::string_view text);

/// Gathers what its thread writes through WriteStdout and writes it out in one write when Flush
/// is called or when the next text would not fit. It is a thread's through utils::ThreadState;
/// only that thread may use it.
class StdoutBatch {
 public:
  /// The most a batch gathers; a longer text goes out alone, after what was gathered. Under
  /// load a thread fills its batch before it runs out of ready work, so this sets how many
  /// access lines share a write: about a hundred (with 4 KiB, 23: a write per 23 requests).
  static constexpr std::size_t kCapacity = 16384;

  /// `schedule_flush` is called when text goes into an empty batch; it must have Flush called
  /// on this thread soon, for instance once the thread has run the work that is ready, so that
  /// a line waits no longer than that.
  explicit StdoutBatch(std::function<void()> schedule_flush);
  StdoutBatch(const StdoutBatch&) = delete;
  StdoutBatch& operator=(const StdoutBatch&) = delete;

  /// Writes what is gathered, if anything.
  void Flush();
  /// Adds `text`, writing what is gathered first when it would not fit.
  void Add(std::string_view text);

 private:
  std::function<void()> schedule_flush_;
  std::string gathered_;
  bool flush_scheduled_ = false;
};

}  // namespace utils
