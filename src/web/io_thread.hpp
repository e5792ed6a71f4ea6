#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "utils/executor.hpp"
#include "utils/log.hpp"
#include "utils/task.hpp"
#include "utils/thread_state.hpp"
#include "web/connection.hpp"
#include "web/deadlines.hpp"
#include "web/exchange.hpp"
#include "web/handler_memory.hpp"
#include "web/quiet_ring.hpp"
#include "web/response_writer.hpp"
#include "web/intrusive_list.hpp"
#include "web/later.hpp"
#include "web/server_settings.hpp"
#include "web/task_ring.hpp"
#include "web/thread_counters.hpp"
#include "web/thread_slots.hpp"

namespace web {

/// The per-event tasks that wait on one I/O thread (see IoThreadExecutor), up to the thread's
/// bound, and the line of the thread's connections held back at it. The queue owns the bound and
/// tells the connections when to go on, in the order they came, once the running tasks bring it
/// below the bound (as Beast's http_session queue tells its session to read again); a held-back
/// connection never polls.
///
/// The queue keeps the tasks itself, in a TaskRing, and runs them from one handler that it posts
/// to the thread's loop while any wait: per turn, every task queued before the turn began, after
/// which the handler posts itself again behind the thread's other ready work if tasks queued
/// since wait. So the tasks keep pace with the bodies the thread reads (a turn for each pass of
/// the loop, however many bodies it read), and the bound, not the pace of the turns, is what
/// holds connections back; a turn runs at most the bound and one body. The ring's storage and
/// the handler's memory (a HandlerMemory) are kept, so that a warm thread queues and runs its
/// tasks without the heap.
class TaskQueue {
 public:
  /// A connection's place in the line (AwaitRoom). It leaves the line when it is resumed, when
  /// Release is called, or when it is destroyed.
  class Waiter : public ListNode {
   public:
    bool InLine() const { return is_linked(); }

   private:
    friend class TaskQueue;
    boost::asio::any_completion_handler<void()> resume_;
  };

  /// `bound` tasks waiting (at least one) fill the queue; the thread's `context` runs the tasks
  /// and the resumptions; `output` is the thread's gathered standard output, written before a
  /// task that throws ends the process.
  TaskQueue(boost::asio::io_context& context, std::size_t bound, utils::StdoutBatch& output);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  std::size_t Bound() const { return bound_; }
  /// How many tasks were handed to the thread and have not started. Readable from any thread.
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  /// Whether the waiting tasks reach the bound: the thread's connections then read no further
  /// request until they have run.
  bool Full() const { return Waiting() >= bound_; }
  /// How many times a Submit filled the queue to its bound, and so held the thread's
  /// connections back. Readable from any thread.
  std::uint64_t PushBacks() const { return push_backs_.load(std::memory_order_relaxed); }

  /// Whether a connection that comes now must wait for room: the queue is full, or others wait
  /// already and go first.
  bool HoldsBack() const { return Full() || !line_.empty(); }
  /// Waits at the end of the line until the queue is below its bound and every connection
  /// before it has gone on; completes on the thread, never inside this call. `waiter` stays put
  /// until then.
  template <class Token>
  auto AwaitRoom(Waiter& waiter, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(JoinLine{*this, waiter}, token);
  }
  /// Completes once no task waits (at once when none does), on the thread, never inside this
  /// call; one such wait at a time.
  template <class Token>
  auto AwaitEmpty(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](boost::asio::any_completion_handler<void()> done) { WhenEmpty(std::move(done)); },
        token);
  }
  /// Ends `waiter`'s wait out of turn, if it waits (its connection has closed): it leaves the
  /// line and completes soon, on the thread.
  void Release(Waiter& waiter);
  /// Lets go of every connection in line, and of an AwaitEmpty, without resuming them: for a
  /// thread that ends while its queue is full, before its loop, so that each coroutine goes with
  /// the loop.
  void DropLine();
  /// Destroys the tasks that have not started, without running them: for a thread that ends,
  /// while what they hold may still go back to the thread's other things.
  void DropTasks();

 private:
  friend class IoThreadExecutor;
  struct JoinLine {
    TaskQueue& queue;
    Waiter& waiter;
    void operator()(boost::asio::any_completion_handler<void()> resume) const {
      queue.Park(waiter, std::move(resume));
    }
  };

  // Changed by the thread itself only (a relaxed load and store), read by a scrape.
  void AddWaiting(std::ptrdiff_t n) {
    waiting_.store(Waiting() + static_cast<std::size_t>(n), std::memory_order_relaxed);
  }
  // Queues the tasks of one Submit, moved out of `tasks`, and has them run in their turn.
  void Push(std::span<utils::Task> tasks);
  // `n` tasks queued by one Submit.
  void Add(std::size_t n);
  // A queued task starts: the one that brings the queue below its bound lets the line go on.
  void TakeOne();
  void PostRun();
  // Runs the tasks queued before it began, then posts itself again if any were queued since.
  void RunSome();
  void Run(utils::Task& task);
  void Park(Waiter& waiter, boost::asio::any_completion_handler<void()> resume);
  void PostResume();
  void WhenEmpty(boost::asio::any_completion_handler<void()> done);
  // Resumes the connections in line, in order, while the queue is below its bound.
  void ResumeInTurn();

  boost::asio::io_context& context_;
  const std::size_t bound_;
  utils::StdoutBatch& output_;
  TaskRing ring_;  // the tasks that have not started, oldest first: Waiting() of them
  HandlerMemory run_memory_;
  bool run_posted_ = false;  // RunSome is posted, or running
  std::atomic<std::size_t> waiting_ = 0;
  std::atomic<std::uint64_t> push_backs_ = 0;  // one writer: the thread itself
  NodeList<Waiter> line_;                      // the longest waiting first
  bool resume_posted_ = false;
  boost::asio::any_completion_handler<void()> emptied_;  // an AwaitEmpty's
};

/// The one owner of what an I/O thread keeps, its io_context first: made and held by the
/// server's worker for that thread and destroyed with it. The tasks still queued go first, then
/// the io_context, so that the connections it still holds give their exchanges back to a live
/// pool. The thread's code reaches
/// it through Current() (the session through its SessionEnv, handlers through their
/// Context::Thread()); upper layers keep their own per-thread things in it: what other threads
/// read in Slot<T>(), the rest in Local<T>(). Everything in it is used by its own thread alone,
/// except Metrics(), the slots, Tasks().Waiting(), Tasks().PushBacks() and SinceBeat(), which
/// other threads may read.
class IoThread {
 public:
  /// A thread whose loop (Context()) takes one thread's handlers at a time, whose task queue
  /// holds back its connections once `task_bound` tasks wait (ServerSettings::task_bound), and
  /// which holds one object of each of `slots` (Engine::ThreadSlots).
  explicit IoThread(std::size_t task_bound = kDefaultTaskBound,
                    std::span<const SlotKind> slots = {});
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread();

  /// The calling thread's IoThread, or nullptr off an I/O thread.
  static IoThread* Current();

  /// Makes `thread` the calling thread's while it lives (and its utils::ThreadState, so that
  /// the logger and the stamp cache find it); what the thread gathered for standard output is
  /// written when it ends.
  class Bind {
   public:
    explicit Bind(IoThread& thread);
    ~Bind();
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;

   private:
    utils::ThreadState::Bind state_;
    IoThread* outer_;  // the thread's IoThread before this one
  };

  boost::asio::io_context& Context() { return context_; }
  /// The spare exchanges of the thread's connections.
  ExchangePool& Exchanges() { return exchanges_; }
  /// The Date header's value, formatted once a second.
  HttpDate& Date() { return date_; }
  /// The per-event tasks waiting on the thread.
  TaskQueue& Tasks() { return tasks_; }
  const TaskQueue& Tasks() const { return tasks_; }
  /// The thread's warm waits, which give their exchanges back once quiet; connections join
  /// and leave it through their records only (Connection::Enter).
  const QuietRing& Quiet() const { return quiet_; }
  /// The thread's connections: their records' table, its counts, and a drain's progress.
  web::Connections& Connections() { return connections_; }
  const web::Connections& Connections() const { return connections_; }
  /// The count of what the thread's deferred answers hold (Context::Defer), which a drain
  /// waits on.
  web::Laters& Laters() { return *laters_; }
  /// The thread's request counters (see ThreadMetrics).
  ThreadMetrics& Metrics() { return metrics_; }
  const ThreadMetrics& Metrics() const { return metrics_; }
  /// What the lowest layer keeps for the thread: gathered standard output, stamp cache.
  utils::ThreadState& State() { return state_; }

  /// How often the thread beats (StartHeartbeat).
  static constexpr std::chrono::seconds kBeatInterval{1};
  /// Starts the thread's heartbeat: every kBeatInterval it posts itself a beat, which runs in
  /// its turn behind the work that is ready and stamps the time. A thread that is stuck (in a
  /// write to a pipe nobody reads, in a handler that never returns) stops beating. Call on the
  /// thread, before it runs its loop.
  void StartHeartbeat();
  /// How long ago the thread last beat (or was made, before its first beat). Readable from
  /// any thread.
  std::chrono::steady_clock::duration SinceBeat() const {
    return std::chrono::steady_clock::now() -
           std::chrono::steady_clock::time_point(
               std::chrono::steady_clock::duration(last_beat_.load(std::memory_order_relaxed)));
  }
  /// Whether every answer closes its connection, as from the start of a drain on. One relaxed
  /// load; set from any thread.
  bool AnswersClose() const { return answers_close_.load(std::memory_order_relaxed); }
  void CloseAnswers() { answers_close_.store(true, std::memory_order_relaxed); }

  /// The thread's `T` when `T` is one of the kinds it was made with (a layer above web registers
  /// its own with Engine::AddThreadSlot), else nullptr. It is made with the thread and stays at
  /// one address until the thread is destroyed, so another thread may read it (a scrape, through
  /// Server::VisitIoThreads) as far as `T` allows: members such as web::Counter.
  template <class T>
  T* Slot() {
    return slots_.Find<T>();
  }
  template <class T>
  const T* Slot() const {
    return slots_.Find<T>();
  }

  /// The thread's `T`, made on first use and destroyed with the IoThread: the way a layer above
  /// web keeps what only the thread itself uses. Only the owning thread asks, so no lock is
  /// taken, and no other thread may read it (see Slot). `T` must be default-constructible.
  template <class T>
  T& Local() {
    if (T* found = locals_.Find<T>()) return *found;
    return locals_.Add<T>();
  }

 private:
  utils::ThreadState state_;
  HandlerMemory flush_memory_;  // for the flush of state_.output that a first line posts
  ExchangePool exchanges_;
  HttpDate date_;
  TaskQueue tasks_;
  ThreadMetrics metrics_;
  const SlotSet slots_;  // fixed once made: other threads read what they hold

  void Beat();

  SlotSet locals_;
  std::atomic<bool> answers_close_ = false;
  // Outlives the loop, whose connections leave it as they go; by then the quiet ring and the
  // deadlines have let go of them, so that it touches neither.
  web::Connections connections_{context_, deadlines_, quiet_, metrics_};
  // Shared with the deferred answers, which may be let go of on other threads, after this.
  const std::shared_ptr<web::Laters> laters_ = std::make_shared<web::Laters>(context_);
  // The time of the last beat, as steady_clock ticks: written by the thread, read by probes.
  std::atomic<std::chrono::steady_clock::rep> last_beat_;
  // Destroyed first, with the handlers and connections it holds, which use the rest.
  boost::asio::io_context context_;
  // Its timer ends before its context, and it lets go of the connections that remain.
  QuietRing quiet_{context_, exchanges_};
  web::Deadlines deadlines_{context_};  // likewise
  boost::asio::steady_timer beat_timer_{context_};  // ends before its context
};

/// Runs each task on the I/O thread that submits it, once the handler in progress has returned,
/// in its turn with the thread's other ready work; the way a language runtime starts a
/// lightweight task on the thread that spawned it. No other thread is woken and nothing is
/// locked. Sound only for tasks that never block: one that blocks holds up every connection of
/// its I/O thread (give such tasks a utils::WorkerPool instead).
///
/// Every task is queued in the thread's TaskQueue, in order, and runs in the queue's next turn of
/// the loop with the others queued before it; once the thread's bound of tasks wait (TaskQueue::Full),
/// its connections read no further request until the queue has room again, so a flood slows
/// down instead of filling memory, and no task ever runs inside the request that submits it.
/// A task that throws ends the process (std::terminate) once the thread's gathered standard
/// output is written. Submitting off an I/O thread is a programming error: the fatal path.
class IoThreadExecutor final : public utils::Executor {
 public:
  void Submit(std::span<Task> tasks) override;
  using Executor::Submit;
};

}  // namespace web
