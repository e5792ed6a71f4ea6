#include "web/io_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/live_count.hpp"
#include "support/stdout_capture.hpp"
#include "web/engine.hpp"

namespace web {
namespace {

namespace asio = boost::asio;

// Tasks that note, when they run, whether their Submit call was still in progress (the
// request path ran them) or had returned (they waited on the thread's loop).
struct TaskLog {
  int submitted = 0;
  int started = 0;
  int run_by_submit = 0;
  int most_waiting = 0;  // the most tasks seen queued at once, after a Submit returned
  bool in_submit = false;
  std::vector<int> order;

  void SubmitTo(utils::Executor& executor, int count) {
    std::vector<utils::Executor::Task> tasks;
    for (int i = 0; i < count; ++i) {
      tasks.emplace_back([this, n = submitted + i] {
        ++started;
        if (in_submit) ++run_by_submit;
        order.push_back(n);
      });
    }
    submitted += count;
    in_submit = true;
    executor.Submit(std::move(tasks));
    in_submit = false;
    most_waiting = std::max(most_waiting, submitted - started);
  }
};

TEST(IoThreadExecutor, RunsTasksOnTheThreadOnceTheHandlerReturns) {
  IoThread thread(8);
  asio::io_context& context = thread.Context();
  IoThread::Bind bound(thread);
  IoThreadExecutor executor;
  TaskLog log;
  asio::post(context, [&] {
    log.SubmitTo(executor, 3);
    EXPECT_EQ(log.started, 0);  // nothing runs while the handler does
    EXPECT_EQ(thread.Tasks().Waiting(), 3u);
  });
  context.run();
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(log.run_by_submit, 0);
  EXPECT_EQ(thread.Tasks().Waiting(), 0u);
}

// Five handlers that are ready together submit three tasks each, before any task has run. With
// a bound of four every task is still queued, in the order of the submits, and none runs inside
// a Submit; the queue reports itself full from the second submit on (what holds the thread's
// connections back) and counts each submit that met the bound. Once drained, it has room.
TEST(IoThreadExecutor, AtItsBoundQueuesInOrderAndPushesBack) {
  IoThread thread(4);
  asio::io_context& context = thread.Context();
  IoThread::Bind bound(thread);
  IoThreadExecutor executor;
  TaskLog log;
  std::vector<bool> full_after_submit;
  for (int i = 0; i < 5; ++i) {
    asio::post(context, [&] {
      log.SubmitTo(executor, 3);
      full_after_submit.push_back(thread.Tasks().Full());
    });
  }
  context.run();
  EXPECT_EQ(log.started, 15);
  EXPECT_EQ(log.run_by_submit, 0);
  EXPECT_EQ(log.most_waiting, 15);
  std::vector<int> in_order(15);
  for (int i = 0; i < 15; ++i) in_order[i] = i;
  EXPECT_EQ(log.order, in_order);
  EXPECT_EQ(full_after_submit, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(thread.Tasks().PushBacks(), 4u);
  EXPECT_FALSE(thread.Tasks().Full());
}

// Bodies submitted by handlers that are ready together: the next turn runs all their tasks, in
// the order of their bodies, however many (a cap per turn would leave them behind the bodies a
// loaded thread reads). A body submitted by a task waits for a turn of its own, after the
// thread's other ready work (here a handler that posts itself again and notes how many tasks
// had started each time it ran).
TEST(IoThreadExecutor, RunsEachTurnTheTasksQueuedBeforeItInTheOrderOfTheirBodies) {
  const int bodies[] = {100, 200, 50};
  const int total = bodies[0] + bodies[1] + bodies[2];
  constexpr int kFromATask = 5;
  IoThread thread;
  asio::io_context& context = thread.Context();
  IoThread::Bind bound(thread);
  IoThreadExecutor executor;
  TaskLog log;
  for (int body : bodies) asio::post(context, [&, body] { log.SubmitTo(executor, body); });
  std::vector<int> started_at_ticks;
  std::function<void()> tick = [&] {
    started_at_ticks.push_back(log.started);
    if (log.started == total && log.submitted == total) {
      executor.Submit(utils::Task([&] { log.SubmitTo(executor, kFromATask); }));
    }
    if (log.started < total + kFromATask && started_at_ticks.size() < 10) {
      asio::post(context, tick);
    }
  };
  asio::post(context, tick);
  context.run();
  std::vector<int> in_order(static_cast<std::size_t>(total));
  std::iota(in_order.begin(), in_order.end(), 0);
  in_order.insert(in_order.end(), {total, total + 1, total + 2, total + 3, total + 4});
  EXPECT_EQ(log.order, in_order);
  // The tick before the turn, after it (when it submits the task that submits a body), after
  // that task's turn, after the body's.
  EXPECT_EQ(started_at_ticks, (std::vector<int>{0, total, total, total + kFromATask}));
  EXPECT_EQ(log.run_by_submit, 0);
}

// A thread that ends with tasks queued, its loop stopped after a turn or never run, destroys
// each task left once, without running it, and the handler that would have run them with it.
TEST(IoThreadExecutor, TasksLeftWhenTheThreadEndsAreDestroyedOnceUnrun) {
  constexpr int kTasks = 300;
  for (const int turns : {0, 1}) {
    int alive = 0;
    int ran = 0;
    {
      IoThread thread;
      IoThread::Bind bound(thread);
      IoThreadExecutor executor;
      auto submit = [&] {
        std::vector<utils::Task> tasks;
        for (int i = 0; i < kTasks; ++i) {
          tasks.emplace_back([live = testing_support::LiveCount(alive), &ran] { ++ran; });
        }
        executor.Submit(tasks);
      };
      submit();
      for (int turn = 0; turn < turns; ++turn) thread.Context().run_one();
      submit();  // queued behind the turn, never run
      const int left = (2 - turns) * kTasks;
      EXPECT_EQ(alive, left) << turns;
      EXPECT_EQ(thread.Tasks().Waiting(), static_cast<std::size_t>(left));
    }
    EXPECT_EQ(alive, 0) << turns;
    EXPECT_EQ(ran, turns * kTasks) << turns;
  }
}

// Submitting where no I/O thread runs is a programming error, never a quiet change of how
// tasks run.
TEST(IoThreadExecutorDeathTest, OffAnIoThreadTakesTheFatalPath) {
  IoThreadExecutor executor;
  TaskLog log;
  EXPECT_EXIT(log.SubmitTo(executor, 1), testing::ExitedWithCode(1), "off an I/O thread");
}

// A task that throws ends the process, as it would had the queue been full or not, and what
// the thread gathered for standard output is written first.
TEST(IoThreadExecutorDeathTest, AThrowingTaskEndsTheProcessAfterTheGatheredOutput) {
  testing_support::StdoutCapture out;  // the child inherits it
  EXPECT_DEATH(
      {
        IoThread thread;
        asio::io_context& context = thread.Context();
        IoThread::Bind bound(thread);
        IoThreadExecutor executor;
        asio::post(context, [&] {
          utils::WriteStdout("answered\n");
          std::vector<utils::Executor::Task> tasks;
          tasks.emplace_back([] {
            utils::WriteStdout("task began\n");  // gathered behind the flush of "answered"
            throw std::runtime_error("task failed");
          });
          executor.Submit(std::move(tasks));
        });
        context.run();
      },
      "task failed");
  EXPECT_EQ(out.Text(), "answered\ntask began\n");
}

// Coroutines that wait for room the way a held-back session does, each counting the times it
// runs, while a thread's tasks keep its queue full for a while: each task, as it starts, queues
// another one in its place until `refills` is spent.
struct HeldBackLine {
  int refills;
  int& frames_ended;         // waiters whose coroutine frame is gone, run to its end or not
  std::vector<int> runs;     // per waiter, how many times its code ran
  std::vector<int> resumed;  // the waiters in the order they went on
  std::vector<int> refills_left_at_resume;
  std::vector<std::unique_ptr<TaskQueue::Waiter>> places;
  IoThreadExecutor executor;
  IoThread thread;  // last, so that it ends first, with waiters still in line

  HeldBackLine(std::size_t bound, int refill_count, int& ended)
      : refills(refill_count), frames_ended(ended), thread(bound) {}

  void Refill() {
    std::vector<utils::Executor::Task> tasks;
    tasks.emplace_back([this] {
      if (refills > 0) --refills, Refill();
    });
    executor.Submit(std::move(tasks));
  }

  // Spawns waiter `n`; once it goes on, it queues `body` tasks, as a chain would.
  void Spawn(int n, int body) {
    runs.push_back(0);
    places.push_back(std::make_unique<TaskQueue::Waiter>());
    asio::co_spawn(thread.Context(), Wait(n, body), asio::detached);
  }

  asio::awaitable<void> Wait(int n, int body) {
    struct CountEnd {
      int& count;
      ~CountEnd() { ++count; }
    } count_end{frames_ended};
    ++runs[n];
    TaskQueue& tasks = thread.Tasks();
    if (tasks.HoldsBack()) {
      co_await tasks.AwaitRoom(*places[n], asio::use_awaitable);
      ++runs[n];
    }
    resumed.push_back(n);
    refills_left_at_resume.push_back(refills);
    std::vector<utils::Task> body_tasks(body);
    for (utils::Task& task : body_tasks) task = [] {};
    executor.Submit(body_tasks);
  }
};

// A held-back connection runs once to join the line and once when it goes on, however long the
// queue stays full (a poll would run it on every turn of the loop). They go on in the order
// they came, and only once the refills are spent; each one's body fills the queue again, so the
// next waits for it to run, at the front of the line.
TEST(TaskQueue, HeldBackConnectionsWaitWithoutPollingAndGoOnInOrder) {
  constexpr int kWaiters = 4;
  int frames_ended = 0;
  HeldBackLine line(/*bound=*/2, /*refill_count=*/50, frames_ended);
  IoThread::Bind bound(line.thread);
  line.Refill();
  line.Refill();
  for (int n = 0; n < kWaiters; ++n) line.Spawn(n, /*body=*/3);
  line.thread.Context().run();
  EXPECT_EQ(line.runs, std::vector<int>(kWaiters, 2));
  EXPECT_EQ(line.resumed, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(line.refills_left_at_resume, std::vector<int>(kWaiters, 0));
  EXPECT_EQ(line.thread.Tasks().Waiting(), 0u);
  EXPECT_EQ(frames_ended, kWaiters);
}

// A connection that closes while in line (a drain, a time-out) leaves it at once, out of turn,
// while the queue is still full; the others keep their order, and a thread that ends with some
// still in line lets go of them: their coroutines end with its loop, nothing is leaked.
TEST(TaskQueue, AReleasedWaiterGoesOnAtOnceAndAnEndingThreadLetsGoOfTheRest) {
  int frames_ended = 0;
  auto line = std::make_unique<HeldBackLine>(/*bound=*/2, /*refill_count=*/50, frames_ended);
  {
    IoThread::Bind bound(line->thread);
    line->Refill();
    line->Refill();
    for (int n = 0; n < 3; ++n) line->Spawn(n, /*body=*/0);
    asio::io_context& context = line->thread.Context();
    while (!line->places[2]->InLine()) context.run_one();
    line->thread.Tasks().Release(*line->places[1]);
    EXPECT_FALSE(line->places[1]->InLine());
    line->thread.Tasks().Release(*line->places[1]);  // a second release finds nothing to do
    while (line->resumed.empty()) context.run_one();
    EXPECT_EQ(line->resumed, std::vector<int>{1});
    EXPECT_GT(line->refills_left_at_resume[0], 0);
    EXPECT_TRUE(line->places[0]->InLine());
    EXPECT_TRUE(line->places[2]->InLine());
    while (frames_ended == 0) context.run_one();
  }
  line.reset();  // with waiters 0 and 2 still in line
  EXPECT_EQ(frames_ended, 3);
}

// A layer above web keeps one object per I/O thread: made on first use, the same one after,
// another for another thread, destroyed with its IoThread.
struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
  int uses = 0;
};

TEST(IoThread, LocalIsOnePerThreadAndEndsWithIt) {
  {
    IoThread first;
    IoThread second;
    ++first.Local<Counted>().uses;
    ++first.Local<Counted>().uses;
    ++second.Local<Counted>().uses;
    EXPECT_EQ(first.Local<Counted>().uses, 2);
    EXPECT_EQ(second.Local<Counted>().uses, 1);
    EXPECT_EQ(Counted::alive, 2);
  }
  EXPECT_EQ(Counted::alive, 0);
}

// What a layer above web registers with the engine: every thread made with the engine's slots
// holds one of each kind from the start, its own, at one address, until the thread ends; a kind
// registered twice is there once, and a kind not registered is not there.
struct Also {
  int uses = 0;
};
struct Unregistered {};

TEST(IoThread, SlotsAreMadeWithTheThreadOneOfEachKindAndEndWithIt) {
  web::Engine engine;
  engine.AddThreadSlot<Counted>();
  engine.AddThreadSlot<Also>();
  engine.AddThreadSlot<Counted>();
  ASSERT_EQ(engine.ThreadSlots().size(), 2u);
  {
    IoThread first(kDefaultTaskBound, engine.ThreadSlots());
    IoThread second(kDefaultTaskBound, engine.ThreadSlots());
    EXPECT_EQ(Counted::alive, 2);  // before any use
    Counted* counted = first.Slot<Counted>();
    ASSERT_NE(counted, nullptr);
    ++counted->uses;
    ++first.Slot<Also>()->uses;
    const IoThread& reader = first;
    EXPECT_EQ(reader.Slot<Counted>(), counted);
    EXPECT_EQ(reader.Slot<Counted>()->uses, 1);
    EXPECT_EQ(reader.Slot<Also>()->uses, 1);
    EXPECT_EQ(second.Slot<Counted>()->uses, 0);
    EXPECT_EQ(first.Slot<Unregistered>(), nullptr);
    // The thread's own things are apart from its slots.
    EXPECT_EQ(first.Local<Counted>().uses, 0);
    EXPECT_EQ(Counted::alive, 3);
  }
  EXPECT_EQ(Counted::alive, 0);
  IoThread plain;
  EXPECT_EQ(plain.Slot<Counted>(), nullptr);
}

// What the thread writes waits until it has run the work that was ready when the first line
// came, then goes out together; whatever is left when the loop stops goes out when the thread
// lets go of its IoThread.
TEST(IoThread, GathersOutputUntilTheReadyWorkHasRun) {
  testing_support::StdoutCapture out;
  {
    IoThread thread;
    asio::io_context& context = thread.Context();
    IoThread::Bind bound(thread);
    asio::post(context, [&] { utils::WriteStdout("first\n"); });
    asio::post(context, [&] {
      utils::WriteStdout("second\n");
      EXPECT_EQ(out.Text(), "");
    });
    context.run();
    EXPECT_EQ(out.Text(), "first\nsecond\n");

    context.restart();
    asio::post(context, [&] {
      utils::WriteStdout("left\n");
      context.stop();
    });
    context.run();
    EXPECT_EQ(out.Text(), "first\nsecond\n");
  }
  EXPECT_EQ(out.Text(), "first\nsecond\nleft\n");
  utils::WriteStdout("direct\n");  // the thread writes at once again
  EXPECT_EQ(out.Text(), "first\nsecond\nleft\ndirect\n");
}

}  // namespace
}  // namespace web
