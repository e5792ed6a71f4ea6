#include "modules/lineobj/worker_pool.hpp"

#include <algorithm>
#include <utility>

#include "utils/cores.hpp"

namespace lineobj {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(std::max<std::size_t>(threads, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Submit(std::vector<Task> tasks) {
  {
    std::lock_guard lock(mutex_);
    for (Task& task : tasks) queue_.push_back(std::move(task));
  }
  // A woken thread takes tasks until the queue is empty, so more wake-ups than threads are waste.
  if (tasks.size() >= threads_.size()) {
    ready_.notify_all();
    return;
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) ready_.notify_one();
}

void WorkerPool::Work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run outside the lock; the task (and whatever it holds) is released before the next wait.
    task();
  }
}

WorkerPool& EventPool() {
  // Deliberately leaked: no destructor at exit joins the threads or waits for queued tasks.
  static WorkerPool* const pool = new WorkerPool(std::max<std::size_t>(utils::UsableCores(), 2));
  return *pool;
}

}  // namespace lineobj
