#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

/// Sends file descriptor 1 to a temporary file while it lives, so that tests can read what
/// the code under test wrote to standard output; restores it on destruction.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/cardbot-stdout-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  /// Everything written so far.
  std::string Text() const {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, chunk, sizeof chunk, at);
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

  /// Waits (at most `limit`) until at least `size` bytes have been written; returns the text.
  std::string WaitForSize(std::size_t size,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text = Text();
    while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      text = Text();
    }
    return text;
  }

  /// Waits (at most `limit`) until `wanted` has been written; returns the text.
  std::string WaitForText(std::string_view wanted,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text = Text();
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      text = Text();
    }
    return text;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace testing_support
