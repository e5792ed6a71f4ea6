#include "utils/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace utils {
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
    WorkerPool pool(2, 16);
    ExpectTasksRunTogether(pool, submission);
  }
}

// Submitting returns at once while every thread is busy and the queue has room; the queued
// tasks all run.
TEST(WorkerPool, QueuesWhileBusyAndRunsEverything) {
  std::atomic<int> done = 0;
  std::promise<void> release;
  {
    WorkerPool pool(1, 101);  // room for all, the gate task too if no thread took it yet
    pool.Submit([gate = release.get_future().share()] { gate.wait_for(seconds(10)); });
    for (int i = 0; i < 100; ++i) pool.Submit([&done] { ++done; });
    EXPECT_EQ(done.load(), 0);
    release.set_value();
  }  // the destructor runs what is queued, then joins
  EXPECT_EQ(done.load(), 100);
}

// With the queue full, Submit runs what does not fit on the submitting thread, in order, before
// it returns; nothing is dropped.
TEST(WorkerPool, AtItsBoundTheSubmitterRunsTheRest) {
  std::promise<void> release;
  std::atomic<int> queued_done = 0;
  std::vector<int> run_here;
  {
    WorkerPool pool(1, 3);
    std::promise<void> busy;
    pool.Submit([&busy, gate = release.get_future().share()] {
      busy.set_value();
      gate.wait_for(seconds(10));
    });
    busy.get_future().wait();  // the thread holds the gate task; the queue is empty
    std::vector<WorkerPool::Task> tasks;
    const auto submitter = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i) {
      tasks.emplace_back([&, i, submitter] {
        if (std::this_thread::get_id() == submitter) {
          run_here.push_back(i);
        } else {
          ++queued_done;
        }
      });
    }
    pool.Submit(std::move(tasks));
    EXPECT_EQ(run_here, (std::vector<int>{3, 4}));
    release.set_value();
  }
  EXPECT_EQ(queued_done.load(), 3);
}

}  // namespace
}  // namespace utils
