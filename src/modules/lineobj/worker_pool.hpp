#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lineobj {

/// A fixed set of threads that run submitted tasks from one unbounded queue, first in,
/// first out. `Submit` never waits for a task to run or end. Tasks must not throw.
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

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// The process-wide pool for the per-event tasks, apart from the HTTP server's threads: one
/// thread per core the process may run on, at least two. Created on first use and never
/// destroyed, so the process ends without waiting for queued or running tasks.
WorkerPool& EventPool();

}  // namespace lineobj
