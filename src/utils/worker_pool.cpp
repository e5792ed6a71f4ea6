#include "utils/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace utils {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit)
    : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {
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

void WorkerPool::Submit(std::span<Task> tasks) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    queued = std::min(tasks.size(), queue_limit_ - std::min(queue_limit_, queue_.size()));
    for (std::size_t i = 0; i < queued; ++i) queue_.push_back(std::move(tasks[i]));
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  // A woken thread takes tasks until the queue is empty, so more wake-ups than threads are waste.
  if (queued >= threads_.size()) {
    ready_.notify_all();
  } else {
    for (std::size_t i = 0; i < queued; ++i) ready_.notify_one();
  }
  // The queue is full: the submitter runs the rest, which slows it down to the pool's pace.
  for (std::size_t i = queued; i < tasks.size(); ++i) tasks[i]();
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

}  // namespace utils
