#include "modules/lineobj/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace lineobj {
namespace {

using std::chrono::seconds;

// Two tasks that each wait for the other can only both finish when starting the second never
// waits for the first to end: submitted one by one or together.
enum class Submission { kOneByOne, kTogether };

void ExpectTasksRunTogether(WorkerPool& pool, Submission submission) {
  std::promise<void> first_started;
  std::promise<void> second_started;
  std::promise<bool> first_saw_second;
  std::promise<bool> second_saw_first;
  std::vector<WorkerPool::Task> tasks;
  tasks.emplace_back([&, peer = second_started.get_future().share()] {
    first_started.set_value();
    first_saw_second.set_value(peer.wait_for(seconds(10)) == std::future_status::ready);
  });
  tasks.emplace_back([&, peer = first_started.get_future().share()] {
    second_started.set_value();
    second_saw_first.set_value(peer.wait_for(seconds(10)) == std::future_status::ready);
  });
  if (submission == Submission::kTogether) {
    pool.Submit(std::move(tasks));
  } else {
    for (WorkerPool::Task& task : tasks) pool.Submit(std::move(task));
  }
  auto first = first_saw_second.get_future();
  auto second = second_saw_first.get_future();
  ASSERT_EQ(first.wait_for(seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST(WorkerPool, TasksRunConcurrently) {
  for (Submission submission : {Submission::kOneByOne, Submission::kTogether}) {
    WorkerPool pool(2);
    ExpectTasksRunTogether(pool, submission);
  }
}

TEST(EventPool, HasAtLeastTwoThreads) {
  ExpectTasksRunTogether(EventPool(), Submission::kOneByOne);
}

// Submitting returns at once even while every thread is busy; the queued tasks all run.
TEST(WorkerPool, QueuesWhileBusyAndRunsEverything) {
  std::atomic<int> done = 0;
  std::promise<void> release;
  {
    WorkerPool pool(1);
    pool.Submit([gate = release.get_future().share()] { gate.wait_for(seconds(10)); });
    for (int i = 0; i < 100; ++i) pool.Submit([&done] { ++done; });
    EXPECT_EQ(done.load(), 0);
    release.set_value();
  }  // the destructor runs what is queued, then joins
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace lineobj
