#include "utils/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "utils/write.hpp"

namespace utils {
namespace {

thread_local StdoutBatch* current_batch = nullptr;

}  // namespace

void LogLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write(2) per message keeps lines from concurrent writers whole.
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view text) {
  if (StdoutBatch* batch = StdoutBatch::Current()) batch->Flush();
  LogLine(text);
  std::_Exit(1);
}

void WriteStdout(std::string_view text) {
  if (current_batch != nullptr) {
    current_batch->Add(text);
  } else {
    WriteAll(STDOUT_FILENO, text);
  }
}

StdoutBatch::StdoutBatch(std::function<void()> schedule_flush)
    : schedule_flush_(std::move(schedule_flush)), outer_(current_batch) {
  gathered_.reserve(kCapacity);
  current_batch = this;
}

StdoutBatch::~StdoutBatch() {
  Flush();
  current_batch = outer_;
}

StdoutBatch* StdoutBatch::Current() { return current_batch; }

void StdoutBatch::Flush() {
  flush_scheduled_ = false;
  if (gathered_.empty()) return;
  WriteAll(STDOUT_FILENO, gathered_);
  gathered_.clear();
}

void StdoutBatch::Add(std::string_view text) {
  if (text.size() > kCapacity - gathered_.size()) Flush();
  if (text.size() > kCapacity) {
    WriteAll(STDOUT_FILENO, text);
    return;
  }
  gathered_ += text;
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    schedule_flush_();
  }
}

}  // namespace utils
