#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "utils/executor.hpp"

namespace utils {

/// A fixed set of threads that run submitted tasks from one queue, first in, first out, for
/// tasks that may block. At most `queue_limit` tasks wait in the queue; Submit runs the ones
/// that do not fit itself. A thread that finds the queue empty looks for work for 50 µs,
/// yielding, before it sleeps.
class WorkerPool final : public Executor {
 public:
  /// Starts `threads` threads (at least one); `queue_limit` is at least one.
  WorkerPool(std::size_t threads, std::size_t queue_limit);
  /// Runs the tasks still queued, then joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `tasks` in their order, up to the limit, and returns once it has run the rest: one
  /// lock and as many wake-ups as there are tasks queued, up to one per thread.
  void Submit(std::span<Task> tasks) override;
  using Executor::Submit;

 private:
  void Work();
  // Returns when a task is queued or after kLookForWork, whichever comes first.
  void AwaitWorkBriefly() const;

  static constexpr std::chrono::microseconds kLookForWork{50};

  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_ = 0;  // queue_.size(), for AwaitWorkBriefly without the lock
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace utils
