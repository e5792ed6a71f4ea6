#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lineobj {

/// A fixed set of threads that run submitted tasks from one unbounded queue, first in,
/// first out. `Submit` never waits for a task to run or end. Tasks must not throw. A thread
/// that finds the queue empty looks for work for 50 µs, yielding, before it sleeps.
class WorkerPool {
 public:
  using Task = std::function<void()>;

  /// Starts `threads` threads (at least one).
  explicit WorkerPool(std::size_t threads);
  /// Runs the tasks still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task` for the next free thread and returns at once.
  void Submit(Task task);
  /// Queues `tasks` in their order and returns at once: one lock and as many wake-ups as there
  /// are tasks, up to one per thread, where submitting them one by one costs one of each per
  /// task.
  void Submit(std::vector<Task> tasks);

 private:
  void Work();
  // Returns when a task is queued or after kLookForWork, whichever comes first.
  void AwaitWorkBriefly() const;

  static constexpr std::chrono::microseconds kLookForWork{50};

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_ = 0;  // queue_.size(), for AwaitWorkBriefly without the lock
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// The process-wide pool for the per-event tasks, apart from the HTTP server's threads: one
/// thread per core the process may run on, at least two. Created on first use and never
/// destroyed, so the process ends without waiting for queued or running tasks.
WorkerPool& EventPool();

}  // namespace lineobj
