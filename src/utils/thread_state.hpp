#pragma once

#include <functional>

#include "utils/log.hpp"
#include "utils/stamp.hpp"

namespace utils {

/// What the lowest layer keeps per I/O thread: the thread's gathered standard output and its
/// time-stamp cache. It belongs to the layer that runs the thread (web::IoThread holds one per
/// I/O thread) and is the calling thread's while a ThreadState::Bind for it lives; WriteStdout
/// and LocalStamp reach it through Current(). A thread without one writes at once and formats
/// every stamp anew.
class ThreadState {
 public:
  /// `schedule_flush` is the batch's (see StdoutBatch).
  explicit ThreadState(std::function<void()> schedule_flush);
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  /// The calling thread's, or nullptr.
  static ThreadState* Current();

  /// Makes `state` the calling thread's while it lives, and writes what it gathered for
  /// standard output when it ends.
  class Bind {
   public:
    explicit Bind(ThreadState& state);
    ~Bind();
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;

   private:
    ThreadState& state_;
    ThreadState* outer_;  // the thread's state before this one
  };

  StdoutBatch output;
  StampCache stamps;
};

}  // namespace utils
