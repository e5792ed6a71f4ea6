#include "utils/task.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>

namespace utils {
namespace {

// Counts the objects alive, so that a capture destroyed twice shows as well as one leaked.
struct Tracked {
  static inline int alive = 0;
  Tracked() { ++alive; }
  Tracked(const Tracked&) { ++alive; }
  Tracked(Tracked&&) noexcept { ++alive; }
  ~Tracked() { --alive; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
};

// A capture whose move may throw: a Task keeps it on the heap, so that its own move cannot.
struct ThrowingMove {
  ThrowingMove() = default;
  ThrowingMove(ThrowingMove&&) noexcept(false) {}
};

// Each kind of callable a Task holds: what the webhook's tasks hold (a shared_ptr), one that
// cannot be copied, and two that must go to the heap.
auto InPlace(int& runs) {
  return [event = std::make_shared<int>(1), tracked = Tracked{}, &runs] { runs += *event; };
}
auto MoveOnly(int& runs) {
  return [event = std::make_unique<int>(1), tracked = Tracked{}, &runs] { runs += *event; };
}
auto Large(int& runs) {
  return [padding = std::array<char, 64>{1}, tracked = Tracked{}, &runs] { runs += padding[0]; };
}
auto MayThrowOnMove(int& runs) {
  return [thrower = ThrowingMove{}, tracked = Tracked{}, &runs] { ++runs; };
}

static_assert(sizeof(Task) == 64);
static_assert(std::is_nothrow_move_constructible_v<Task>);
static_assert(Task::kFitsInPlace<decltype(InPlace(std::declval<int&>()))>);
static_assert(Task::kFitsInPlace<decltype(MoveOnly(std::declval<int&>()))>);
static_assert(!Task::kFitsInPlace<decltype(Large(std::declval<int&>()))>);
static_assert(!Task::kFitsInPlace<decltype(MayThrowOnMove(std::declval<int&>()))>);

// The callable made by `make` runs from wherever its Task was moved, moving empties the source,
// and its capture lives once, from the Task's making until it is emptied: never copied, never
// destroyed twice, gone with a Task assigned over it.
template <class Make>
void ExpectRunsFromWhereverMovedAndLivesOnce(Make make) {
  int runs = 0;
  {
    Task first = make(runs);
    ASSERT_EQ(Tracked::alive, 1);
    Task second = std::move(first);
    EXPECT_FALSE(first);
    Task third = make(runs);
    EXPECT_EQ(Tracked::alive, 2);
    third = std::move(second);  // the callable that was there goes
    EXPECT_EQ(Tracked::alive, 1);
    Task& same = third;
    third = std::move(same);
    ASSERT_TRUE(third);
    third();
    third();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(Tracked::alive, 1);
    first = std::move(third);
    first = nullptr;  // as a worker lets go of what a task held before it takes the next
    EXPECT_FALSE(first);
    EXPECT_EQ(Tracked::alive, 0);
    second = make(runs);
  }
  EXPECT_EQ(Tracked::alive, 0);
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
