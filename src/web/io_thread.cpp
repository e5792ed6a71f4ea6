#include "web/io_thread.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <iterator>
#include <utility>

namespace web {
namespace {

thread_local IoThread* current_io_thread = nullptr;

}  // namespace

IoThread::IoThread(boost::asio::io_context& context)
    : context_(context),
      // The flush is posted behind the work that is ready now: under light load it runs as soon
      // as the current handler returns, under load once the thread has served what it had.
      output_([this] { boost::asio::post(context_, [this] { output_.Flush(); }); }),
      outer_(current_io_thread) {
  current_io_thread = this;
}

IoThread::~IoThread() { current_io_thread = outer_; }

IoThread* IoThread::Current() { return current_io_thread; }

IoThreadExecutor::IoThreadExecutor(std::size_t queue_limit)
    : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

void IoThreadExecutor::Submit(std::vector<Task> tasks) {
  IoThread* thread = IoThread::Current();
  std::size_t room =
      thread == nullptr ? 0 : queue_limit_ - std::min(queue_limit_, thread->queued_tasks_);
  std::size_t posted = std::min(room, tasks.size());
  std::vector<Task> rest(
      std::make_move_iterator(tasks.begin() + static_cast<std::ptrdiff_t>(posted)),
      std::make_move_iterator(tasks.end()));
  if (posted != 0) {
    tasks.resize(posted);
    thread->queued_tasks_ += posted;
    // One posted operation per body, not per event.
    boost::asio::post(thread->context_, [thread, tasks = std::move(tasks)]() mutable {
      for (Task& task : tasks) {
        --thread->queued_tasks_;
        task();
        task = nullptr;
      }
    });
  }
  // The thread's queue is full: the request path runs the rest, which slows the load down to the
  // pace of the tasks instead of letting them pile up.
  for (Task& task : rest) task();
}

}  // namespace web
