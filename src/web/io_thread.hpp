#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <vector>

#include "utils/executor.hpp"
#include "utils/log.hpp"

namespace web {

/// Marks the calling thread, while it lives, as the I/O thread that runs `context`: the tasks
/// that an IoThreadExecutor is given on this thread are posted to `context`, and what the
/// thread writes to standard output (utils::WriteStdout) is gathered and written once the
/// thread has run the work that was ready, or when the batch is full.
class IoThread {
 public:
  explicit IoThread(boost::asio::io_context& context);
  /// Writes what is gathered for standard output.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  /// The calling thread's IoThread, or nullptr.
  static IoThread* Current();

 private:
  friend class IoThreadExecutor;

  boost::asio::io_context& context_;
  std::size_t queued_tasks_ = 0;  // posted by IoThreadExecutor and not yet started
  utils::StdoutBatch output_;
  IoThread* outer_;  // the thread's IoThread before this one
};

/// Runs each task on the I/O thread that submits it, once the handler in progress has returned,
/// in its turn with the thread's other ready work; the way a language runtime starts a
/// lightweight task on the thread that spawned it. No other thread is woken and nothing is
/// locked. Sound only for tasks that never block: one that blocks holds up every connection of
/// its I/O thread (give such tasks a utils::WorkerPool instead).
///
/// At most `queue_limit` tasks wait on one I/O thread; Submit runs the tasks that do not fit
/// itself. Off an I/O thread (a chain run by hand) there is no loop to post to, and Submit runs
/// every task before it returns.
class IoThreadExecutor final : public utils::Executor {
 public:
  /// The default bound: ten bodies of 128 events each per I/O thread.
  static constexpr std::size_t kDefaultQueueLimit = 1280;

  explicit IoThreadExecutor(std::size_t queue_limit = kDefaultQueueLimit);

  void Submit(std::vector<Task> tasks) override;

 private:
  const std::size_t queue_limit_;
};

}  // namespace web
