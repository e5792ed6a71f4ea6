#include "utils/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "utils/thread_state.hpp"
#include "utils/write.hpp"

namespace utils {
namespace {

// A write longer than a pipe takes whole (PIPE_BUF), or one to a pipe that is read slowly, goes
// out in pieces that another thread's write could come between: one writer at a time. Next to
// the system call the lock costs nothing.
std::mutex stdout_lock;

void WriteStdoutNow(std::string_view text) {
  std::lock_guard<std::mutex> one_writer(stdout_lock);
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write(2) per message keeps lines from concurrent writers whole.
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view text) {
  if (ThreadState* state = ThreadState::Current()) state->output.Flush();
  LogLine(text);
  std::_Exit(1);
}

void WriteStdout(std::string_view text) {
  if (ThreadState* state = ThreadState::Current()) {
    state->output.Add(text);
  } else {
    WriteStdoutNow(text);
  }
}

StdoutBatch::StdoutBatch(std::function<void()> schedule_flush)
    : schedule_flush_(std::move(schedule_flush)) {
  gathered_.reserve(kCapacity);
}

void StdoutBatch::Flush() {
  flush_scheduled_ = false;
  if (gathered_.empty()) return;
  WriteStdoutNow(gathered_);
  gathered_.clear();
}

void StdoutBatch::Add(std::string_view text) {
  if (text.size() > kCapacity - gathered_.size()) Flush();
  if (text.size() > kCapacity) {
    WriteStdoutNow(text);
    return;
  }
  gathered_ += text;
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    schedule_flush_();
  }
}

}  // namespace utils
