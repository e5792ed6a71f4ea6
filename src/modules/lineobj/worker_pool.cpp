#include "modules/lineobj/worker_pool.hpp"

#include <algorithm>
#include <chrono>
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
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  ready_.notify_one();
}

void WorkerPool::Submit(std::vector<Task> tasks) {
  {
    std::lock_guard lock(mutex_);
    for (Task& task : tasks) queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  // A woken thread takes tasks until the queue is empty, so more wake-ups than threads are waste.
  if (tasks.size() >= threads_.size()) {
    ready_.notify_all();
    return;
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) ready_.notify_one();
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      lock.unlock();
      AwaitWorkBriefly();
      lock.lock();
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    }
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // Run and release the task (and whatever it holds) outside the lock.
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WorkerPool::AwaitWorkBriefly() const {
  // Under load the next task comes within microseconds. A thread that looks for it a little
  // while, giving way to any other thread that can run, spares itself the sleep and the
  // submitter the wake-up, a round trip through the kernel per task.
  const auto until = std::chrono::steady_clock::now() + kLookForWork;
  while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

WorkerPool& EventPool() {
  // Deliberately leaked: no destructor at exit joins the threads or waits for queued tasks.
  static WorkerPool* const pool = new WorkerPool(std::max<std::size_t>(utils::UsableCores(), 2));
  return *pool;
}

}  // namespace lineobj
