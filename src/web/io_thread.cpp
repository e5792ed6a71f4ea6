#include "web/io_thread.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <span>
#include <utility>

#include "utils/log.hpp"

namespace web {
namespace {

// This layer's one per-thread pointer; what it points to belongs to the server's worker.
thread_local IoThread* current_io_thread = nullptr;

}  // namespace

IoThread::IoThread(std::size_t task_bound, std::span<const SlotKind> slots)
    // The flush is posted behind the work that is ready now: under light load it runs as soon
    // as the current handler returns, under load once the thread has served what it had.
    : state_([this] {
        boost::asio::post(context_, flush_memory_.Bind([this] { state_.output.Flush(); }));
      }),
      tasks_(context_, task_bound, state_.output),
      slots_(slots),
      last_beat_(std::chrono::steady_clock::now().time_since_epoch().count()),
      context_(1) {}

// The connections in line hold their own coroutines: let go of them while the loop that
// unwinds them is still there. The tasks left go while everything they may hold a part of is
// there too (the records of a body go back to a BodyStore in locals_). Deferred answers that
// other threads still hold post nothing more to the loop.
IoThread::~IoThread() {
  connections_.DropWaits();
  laters_->Close();
  tasks_.DropLine();
  tasks_.DropTasks();
}

void IoThread::StartHeartbeat() { Beat(); }

void IoThread::Beat() {
  last_beat_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
  beat_timer_.expires_after(kBeatInterval);
  beat_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Beat();
  });
}

IoThread* IoThread::Current() { return current_io_thread; }

TaskQueue::TaskQueue(boost::asio::io_context& context, std::size_t bound,
                     utils::StdoutBatch& output)
    : context_(context), bound_(std::max<std::size_t>(bound, 1)), output_(output) {}

void TaskQueue::Push(std::span<utils::Task> tasks) {
  ring_.Push(tasks);
  Add(tasks.size());
  PostRun();
}

void TaskQueue::Add(std::size_t n) {
  AddWaiting(static_cast<std::ptrdiff_t>(n));
  if (Full()) push_backs_.fetch_add(1, std::memory_order_relaxed);
}

void TaskQueue::TakeOne() {
  const bool was_full = Full();
  AddWaiting(-1);
  if (was_full && !Full()) PostResume();
}

void TaskQueue::PostRun() {
  if (run_posted_) return;
  run_posted_ = true;
  boost::asio::post(context_, run_memory_.Bind([this] { RunSome(); }));
}

void TaskQueue::RunSome() {
  // All the tasks queued before this turn, so that they keep pace with the bodies read since
  // the last (a cap per turn left them behind under load, the queue at its bound and the
  // records of a bound's worth of events held). Those they queue wait behind the thread's other
  // ready work, as the tasks of a handler do.
  const std::size_t turn = ring_.Size();
  for (std::size_t n = 0; n < turn; ++n) {
    TakeOne();
    utils::Task task = ring_.Pop();
    Run(task);
  }
  run_posted_ = false;
  if (!ring_.Empty()) {
    PostRun();
  } else if (emptied_) {
    boost::asio::post(context_, std::exchange(emptied_, nullptr));
  }
}

void TaskQueue::WhenEmpty(boost::asio::any_completion_handler<void()> done) {
  if (Waiting() == 0) return boost::asio::post(context_, std::move(done));
  emptied_.swap(done);
}

void TaskQueue::Run(utils::Task& task) {
  try {
    task();
  } catch (...) {
    // A task must not throw: the process ends, with what the thread gathered written.
    output_.Flush();
    std::terminate();
  }
}

void TaskQueue::Park(Waiter& waiter, boost::asio::any_completion_handler<void()> resume) {
  // A swap, not a move assignment: Boost 1.81's assignment wraps the handler in another one.
  waiter.resume_.swap(resume);
  if (waiter.is_linked()) waiter.unlink();
  line_.push_back(waiter);
  // A connection that finds room joins only a line that is already on its way.
  if (!Full()) PostResume();
}

void TaskQueue::PostResume() {
  if (resume_posted_ || line_.empty()) return;
  resume_posted_ = true;
  boost::asio::post(context_, [this] { ResumeInTurn(); });
}

void TaskQueue::ResumeInTurn() {
  resume_posted_ = false;
  // Each resumed connection runs until it next waits, and may fill the queue again (its chain
  // submits tasks): the next one then stays in line, at its front.
  while (!Full() && !line_.empty()) {
    Waiter& first = line_.front();
    boost::asio::any_completion_handler<void()> resume = std::move(first.resume_);
    line_.pop_front();
    std::move(resume)();
  }
}

void TaskQueue::Release(Waiter& waiter) {
  if (!waiter.InLine()) return;
  boost::asio::any_completion_handler<void()> resume = std::move(waiter.resume_);
  waiter.unlink();
  // Not at once: the caller (a drain's sweep, the thread's deadlines) must not see the
  // connection end under its feet.
  boost::asio::post(context_, std::move(resume));
}

void TaskQueue::DropLine() {
  emptied_ = nullptr;
  while (!line_.empty()) {
    Waiter& first = line_.front();
    line_.pop_front();
    first.resume_ = nullptr;
  }
}

void TaskQueue::DropTasks() {
  ring_.Clear();
  AddWaiting(-static_cast<std::ptrdiff_t>(Waiting()));
}

IoThread::Bind::Bind(IoThread& thread) : state_(thread.state_), outer_(current_io_thread) {
  current_io_thread = &thread;
}

IoThread::Bind::~Bind() { current_io_thread = outer_; }

void IoThreadExecutor::Submit(std::span<Task> tasks) {
  IoThread* thread = IoThread::Current();
  if (thread == nullptr) utils::Fatal("web::IoThreadExecutor: tasks submitted off an I/O thread");
  if (tasks.empty()) return;
  thread->Tasks().Push(tasks);
}

}  // namespace web
