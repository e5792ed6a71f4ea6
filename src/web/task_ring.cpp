#include "web/task_ring.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace web {

void TaskRing::Push(std::span<utils::Task> tasks) {
  Reserve(size_ + tasks.size());
  for (utils::Task& task : tasks) slots_[Slot(size_++)] = std::move(task);
}

utils::Task TaskRing::Pop() {
  utils::Task task = std::move(slots_[front_]);
  front_ = Slot(1);
  --size_;
  return task;
}

void TaskRing::Clear() {
  for (; size_ > 0; --size_, front_ = Slot(1)) slots_[front_] = nullptr;
}

void TaskRing::Reserve(std::size_t size) {
  if (size <= slots_.size()) return;
  std::vector<utils::Task> grown(std::bit_ceil(std::max(size, kFirstCapacity)));
  for (std::size_t nth = 0; nth < size_; ++nth) grown[nth] = std::move(slots_[Slot(nth)]);
  slots_.swap(grown);
  front_ = 0;
}

}  // namespace web
