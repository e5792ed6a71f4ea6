#pragma once

#include <span>
#include <utility>
#include <vector>

#include "utils/task.hpp"

namespace utils {

/// Runs tasks apart from the work of whoever submits them. The one seam through which the
/// service starts work it does not wait for, so that how that work runs (on the submitting
/// thread's event loop, or on a pool of threads for work that blocks) is chosen where the
/// executor is made.
class Executor {
 public:
  using Task = utils::Task;

  virtual ~Executor() = default;

  /// Starts `tasks` in their order and returns without waiting for them to end; tasks must not
  /// throw. The executor moves each task out of `tasks` or runs it there: what it leaves, the
  /// caller may destroy or reuse, so that a caller can build the tasks of every submit in the
  /// same storage. What an executor keeps queued is bounded: at its bound it pushes back on
  /// whoever submits, so that a submitter that outruns the executor slows down instead of
  /// piling tasks up in memory; each executor says how (web::IoThreadExecutor holds its
  /// thread's next requests back, utils::WorkerPool runs what does not fit in Submit). No task
  /// is dropped.
  virtual void Submit(std::span<Task> tasks) = 0;
  /// Submit of the tasks of a list that goes with the call.
  void Submit(std::vector<Task>&& tasks) { Submit(std::span<Task>(tasks)); }
  /// Submit of one task.
  void Submit(Task task) { Submit(std::span<Task>(&task, 1)); }
};

}  // namespace utils
