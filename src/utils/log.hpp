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

/// The fatal path: what the calling thread has gathered for standard output (StdoutBatch),
/// then `text` and a line break on standard error, then exit status 1 at once, without any
/// further clean-up.
[[noreturn]] void Fatal(std::string_view text);

/// Writes `text` to standard output whole, never split across two writes (up to
/// StdoutBatch::kCapacity bytes, the most a pipe takes whole; a longer text goes out in one
/// write of its own). Written at once, unbuffered, unless the calling thread has a StdoutBatch.
void WriteStdout(std::string_view text);

/// While it lives, gathers what its thread writes through WriteStdout and writes it out in one
/// write when Flush is called or when the next text would not fit. The thread that makes it
/// must be the only one to use it.
class StdoutBatch {
 public:
  /// The most a batch gathers: PIPE_BUF, what a pipe takes in one piece, so that the texts of
  /// a batch never interleave with another thread's.
  static constexpr std::size_t kCapacity = 4096;

  /// Becomes the calling thread's batch. `schedule_flush` is called when text goes into an
  /// empty batch; it must have Flush called on this thread soon, for instance once the thread
  /// has run the work that is ready, so that a line waits no longer than that.
  explicit StdoutBatch(std::function<void()> schedule_flush);
  /// Writes what is gathered; the thread writes at once again.
  ~StdoutBatch();
  StdoutBatch(const StdoutBatch&) = delete;
  StdoutBatch& operator=(const StdoutBatch&) = delete;

  /// Writes what is gathered, if anything.
  void Flush();

  /// The calling thread's batch, or nullptr.
  static StdoutBatch* Current();

 private:
  friend void WriteStdout(std::string_view text);
  void Add(std::string_view text);

  std::function<void()> schedule_flush_;
  std::string gathered_;
  bool flush_scheduled_ = false;
  StdoutBatch* outer_;  // the thread's batch before this one
};

}  // namespace utils
