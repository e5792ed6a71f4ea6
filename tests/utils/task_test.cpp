#include "utils/task.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>

#include "support/live_count.hpp"

namespace utils {
namespace {

using testing_support::LiveCount;

// A capture whose move may throw: a Task keeps it on the heap, so that its own move cannot.
struct ThrowingMove {
  ThrowingMove() = default;
  ThrowingMove(ThrowingMove&&) noexcept(false) {}
};

// Each kind of callable a Task holds: what the webhook's tasks hold (a shared_ptr), one that
// cannot be copied, and two that must go to the heap.
// (`alive` counts the captures.)
auto InPlace(int& runs, int& alive) {
  return [event = std::make_shared<int>(1), live = LiveCount(alive), &runs] { runs += *event; };
}
auto MoveOnly(int& runs, int& alive) {
  return [event = std::make_unique<int>(1), live = LiveCount(alive), &runs] { runs += *event; };
}
auto Large(int& runs, int& alive) {
  return
      [padding = std::array<char, 64>{1}, live = LiveCount(alive), &runs] { runs += padding[0]; };
}
auto MayThrowOnMove(int& runs, int& alive) {
  return [thrower = ThrowingMove{}, live = LiveCount(alive), &runs] { ++runs; };
}

template <class Make>
using Made = decltype(std::declval<Make>()(std::declval<int&>(), std::declval<int&>()));

static_assert(sizeof(Task) == 64);
static_assert(std::is_nothrow_move_constructible_v<Task>);
static_assert(Task::kFitsInPlace<Made<decltype(InPlace)>>);
static_assert(Task::kFitsInPlace<Made<decltype(MoveOnly)>>);
static_assert(!Task::kFitsInPlace<Made<decltype(Large)>>);
static_assert(!Task::kFitsInPlace<Made<decltype(MayThrowOnMove)>>);

// The callable made by `make` runs from wherever its Task was moved, moving empties the source,
// and its capture lives once, from the Task's making until it is emptied: never copied, never
// destroyed twice, gone with a Task assigned over it.
template <class Make>
void ExpectRunsFromWhereverMovedAndLivesOnce(Make make) {
  int runs = 0;
  int alive = 0;
  {
    Task first = make(runs, alive);
    ASSERT_EQ(alive, 1);
    Task second = std::move(first);
    EXPECT_FALSE(first);
    Task third = make(runs, alive);
    EXPECT_EQ(alive, 2);
    third = std::move(second);  // the callable that was there goes
    EXPECT_EQ(alive, 1);
    Task& same = third;
    third = std::move(same);
    ASSERT_TRUE(third);
    third();
    third();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(alive, 1);
    first = std::move(third);
    first = nullptr;  // as a worker lets go of what a task held before it takes the next
    EXPECT_FALSE(first);
    EXPECT_EQ(alive, 0);
    second = make(runs, alive);
  }
  EXPECT_EQ(alive, 0);
}

TEST(Task, RunsFromWhereverMovedAndItsCaptureLivesOnce) {
  ExpectRunsFromWhereverMovedAndLivesOnce(InPlace);
  ExpectRunsFromWhereverMovedAndLivesOnce(MoveOnly);
  ExpectRunsFromWhereverMovedAndLivesOnce(Large);
  ExpectRunsFromWhereverMovedAndLivesOnce(MayThrowOnMove);
}

TEST(Task, EmptyUntilGivenACallable) {
  EXPECT_FALSE(Task());
  EXPECT_FALSE(Task(nullptr));
  EXPECT_TRUE(Task([] {}));
  EXPECT_TRUE(Task([] { return 1; }));  // its result is dropped
}

}  // namespace
}  // namespace utils
