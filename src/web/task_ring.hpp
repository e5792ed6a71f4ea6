#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "utils/task.hpp"

namespace web {

/// Tasks in the order they came, first in, first out, in storage that is kept: it grows to the
/// most tasks that ever waited at once (a power of two) and is reused from then on, the tasks
/// wrapping around its end, so that once it has grown, queueing and taking tasks take nothing
/// from the heap. Used by a thread's TaskQueue, by that thread alone.
class TaskRing {
 public:
  /// Moves every task of `tasks` to the back, in their order.
  void Push(std::span<utils::Task> tasks);
  /// Moves the front task out. The ring must not be empty. The task leaves the ring before it
  /// runs: a task that queues others may make the ring grow, which moves what it holds.
  utils::Task Pop();
  /// Destroys every task in it; the storage stays.
  void Clear();

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  /// How many tasks it holds without growing.
  std::size_t Capacity() const { return slots_.size(); }

 private:
  static constexpr std::size_t kFirstCapacity = 16;

  std::size_t Slot(std::size_t nth) const { return (front_ + nth) & (slots_.size() - 1); }
  // Makes room for `size` tasks, moving those it holds to the front of new storage.
  void Reserve(std::size_t size);

  std::vector<utils::Task> slots_;  // empty Tasks where none waits
  std::size_t front_ = 0;           // the slot of the oldest task
  std::size_t size_ = 0;
};

}  // namespace web
