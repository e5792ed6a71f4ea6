#include "web/io_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
  asio::io_context context;
  IoThread thread(context);
  IoThreadExecutor executor(8);
  TaskLog log;
  asio::post(context, [&] {
    log.SubmitTo(executor, 3);
    EXPECT_EQ(log.started, 0);  // nothing runs while the handler does
  });
  context.run();
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(log.run_by_submit, 0);
}

// Five handlers that are ready together submit three tasks each, before any task has run. With
// a bound of four the queue fills to exactly four; the other eleven tasks run in the Submit
// calls, so the request path slows down instead of the queue growing. None is dropped, and once
// the queue has drained it takes tasks again.
TEST(IoThreadExecutor, AtItsBoundTheRequestPathRunsTheRest) {
  asio::io_context context;
  IoThread thread(context);
  IoThreadExecutor executor(4);
  TaskLog log;
  for (int i = 0; i < 5; ++i) asio::post(context, [&] { log.SubmitTo(executor, 3); });
  context.run();
  EXPECT_EQ(log.started, 15);
  EXPECT_EQ(log.run_by_submit, 11);
  EXPECT_EQ(log.most_waiting, 4);

  context.restart();
  asio::post(context, [&] { log.SubmitTo(executor, 4); });
  context.run();
  EXPECT_EQ(log.started, 19);
  EXPECT_EQ(log.run_by_submit, 11);
}

// A chain run by hand has no loop to post to.
TEST(IoThreadExecutor, OffAnIoThreadRunsEveryTaskAtOnce) {
  IoThreadExecutor executor(4);
  TaskLog log;
  log.SubmitTo(executor, 6);
  EXPECT_EQ(log.run_by_submit, 6);
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// What the thread writes waits until it has run the work that was ready when the first line
// came, then goes out together; whatever is left when the loop stops goes out when the thread
// ends.
TEST(IoThread, GathersOutputUntilTheReadyWorkHasRun) {
  testing_support::StdoutCapture out;
  asio::io_context context;
  {
    IoThread thread(context);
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
