#include "web/io_thread.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "utils/log.hpp"

namespace web {
namespace {

// This layer's one per-thread pointer; what it points to belongs to the server's worker.
thread_local IoThread* current_io_thread = nullptr;

// Tasks are posted in runs of this many, so that the thread's other work (answers going out,
// other connections) comes between the runs of a large body.
constexpr std::size_t kTasksPerRun = 128;

}  // namespace

IoThread::IoThread()
    // The flush is posted behind the work that is ready now: under light load it runs as soon
    // as the current handler returns, under load once the thread has served what it had.
    : state_([this] { boost::asio::post(context_, [this] { state_.output.Flush(); }); }),
      last_beat_(std::chrono::steady_clock::now().time_since_epoch().count()),
      context_(1) {}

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

void IoThread::List(DrainWatch& watch) {
  watch.index = connections_.size();
  connections_.push_back(&watch);
}

void IoThread::Unlist(DrainWatch& watch) {
  DrainWatch* last = connections_.back();
  connections_[watch.index] = last;
  last->index = watch.index;
  connections_.pop_back();
}

DrainSweep IoThread::SweepConnections(bool cut_reading) {
  DrainSweep sweep;
  // A connection leaves the list only when it is destroyed, which a sweep never does at once.
  for (DrainWatch* watch : connections_) {
    DrainVerdict verdict = watch->sweep(watch->owner, cut_reading);
    sweep.busy += verdict == DrainVerdict::kBusy;
    sweep.cut += verdict == DrainVerdict::kCut;
  }
  return sweep;
}

IoThread::Bind::Bind(IoThread& thread) : state_(thread.state_), outer_(current_io_thread) {
  current_io_thread = &thread;
}

IoThread::Bind::~Bind() { current_io_thread = outer_; }

IoThreadExecutor::IoThreadExecutor(std::size_t queue_limit)
    : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

void IoThreadExecutor::Submit(std::vector<Task> tasks) {
  IoThread* thread = IoThread::Current();
  if (thread == nullptr) utils::Fatal("web::IoThreadExecutor: tasks submitted off an I/O thread");
  if (tasks.empty()) return;
  TaskQueue& queue = thread->Tasks();
  queue.limit_ = queue_limit_;
  queue.AddWaiting(static_cast<std::ptrdiff_t>(tasks.size()));
  if (queue.Full()) queue.push_backs_.fetch_add(1, std::memory_order_relaxed);
  auto shared = std::make_shared<std::vector<Task>>(std::move(tasks));
  for (std::size_t first = 0; first < shared->size(); first += kTasksPerRun) {
    std::size_t last = std::min(first + kTasksPerRun, shared->size());
    boost::asio::post(thread->Context(), [thread, shared, first, last] {
      for (std::size_t i = first; i < last; ++i) {
        thread->Tasks().AddWaiting(-1);
        Task task = std::move((*shared)[i]);
        try {
          task();
        } catch (...) {
          // A task must not throw: the process ends, with what the thread gathered written.
          thread->State().output.Flush();
          std::terminate();
        }
      }
    });
  }
}

}  // namespace web
