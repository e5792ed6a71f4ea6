#include "web/task_ring.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <deque>
#include <vector>

#include "support/live_count.hpp"

namespace web {
namespace {

// A ring and a model of it: each task notes its number when it runs.
struct RingUnderTest {
  TaskRing ring;
  std::deque<int> model;
  std::vector<int> ran;
  int next = 0;

  void Push(int count) {
    std::vector<utils::Task> tasks;
    for (int i = 0; i < count; ++i, ++next) {
      tasks.emplace_back([this, n = next] { ran.push_back(n); });
      model.push_back(next);
    }
    ring.Push(tasks);
  }
  // Pops and runs `count` tasks; false if one was not the oldest the model holds.
  bool PopAndRun(int count) {
    for (int i = 0; i < count; ++i) {
      ring.Pop()();
      if (ran.back() != model.front()) return false;
      model.pop_front();
    }
    return ring.Size() == model.size();
  }
};

// Pushed and popped in uneven runs, so that the front wraps around the end of the storage again
// and again, and the storage grows while the tasks wrap: they come out in the order they went
// in, and the storage is only ever a power of two at least as large as what waited.
TEST(TaskRing, KeepsTheOrderAcrossWrapsAndGrowth) {
  struct Step {
    int push;
    int pop;
  };
  const Step steps[] = {{5, 3},  {13, 10}, {9, 2},    {20, 30}, {1, 1},   {15, 0},
                        {40, 7}, {3, 50},  {100, 90}, {7, 7},   {64, 60}, {0, 17}};
  RingUnderTest under;
  std::size_t most = 0;
  for (const Step& step : steps) {
    under.Push(step.push);
    most = std::max(most, under.ring.Size());
    ASSERT_TRUE(under.PopAndRun(step.pop)) << "after pushing " << step.push;
  }
  EXPECT_EQ(under.ring.Size(), under.model.size());
  EXPECT_TRUE(std::has_single_bit(under.ring.Capacity()));
  EXPECT_GE(under.ring.Capacity(), most);
  EXPECT_LT(under.ring.Capacity(), 2 * most);
}

// Once grown to what waits, a ring whose front goes round and round keeps its storage.
TEST(TaskRing, ReusesItsStorageOnceGrown) {
  RingUnderTest under;
  under.Push(20);
  ASSERT_TRUE(under.PopAndRun(20));
  const std::size_t grown = under.ring.Capacity();
  for (int round = 0; round < 50; ++round) {  // each round ends at another place in the storage
    under.Push(17);
    ASSERT_TRUE(under.PopAndRun(17));
  }
  EXPECT_EQ(under.ring.Capacity(), grown);
  EXPECT_EQ(under.ran.size(), 20u + 50 * 17);
}

// What Clear destroys goes exactly once, wrapped or not, and the ring takes tasks again after.
TEST(TaskRing, ClearDestroysEachTaskOnceAndKeepsTheStorage) {
  int alive = 0;
  int ran = 0;
  TaskRing ring;
  auto push = [&](int count) {
    std::vector<utils::Task> tasks;
    for (int i = 0; i < count; ++i)
      tasks.emplace_back([live = testing_support::LiveCount(alive), &ran] { ++ran; });
    ring.Push(tasks);
  };
  push(12);
  for (int i = 0; i < 10; ++i) ring.Pop()();
  push(9);  // wraps past the end of the first 16 slots
  EXPECT_EQ(alive, 11);
  const std::size_t capacity = ring.Capacity();
  ring.Clear();
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Capacity(), capacity);
  push(3);
  while (!ring.Empty()) ring.Pop()();
  EXPECT_EQ(ran, 13);
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace web
