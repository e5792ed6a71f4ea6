#include "web/io_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/stdout_capture.hpp"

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
  IoThread thread;
  asio::io_context& context = thread.Context();
  IoThread::Bind bound(thread);
  IoThreadExecutor executor(8);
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
  IoThread thread;
  asio::io_context& context = thread.Context();
  IoThread::Bind bound(thread);
  IoThreadExecutor executor(4);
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

// Submitting where no I/O thread runs is a programming error, never a quiet change of how
// tasks run.
TEST(IoThreadExecutorDeathTest, OffAnIoThreadTakesTheFatalPath) {
  IoThreadExecutor executor(4);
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
        IoThreadExecutor executor(4);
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
