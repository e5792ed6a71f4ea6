#include "web/deadlines.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "utils/stamp.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A watch told, and when.
struct Told {
  std::size_t index;
  Clock::duration after;  // since the test began
};

// Deadlines on a context of their own, with watches that note when and in what order they are
// told, and may do something when they are.
class DeadlinesTest : public testing::Test {
 protected:
  static constexpr std::size_t kWatches = 4;

  DeadlinesTest() {
    for (std::size_t i = 0; i < kWatches; ++i) {
      owners_[i] = {this, i};
      watches_[i] = std::make_unique<DeadlineWatch>(&DeadlinesTest::OnExpire, &owners_[i]);
    }
  }

  DeadlineWatch& Nth(std::size_t i) { return *watches_[i]; }
  // Runs until there is nothing left to do: the timer must not outlast the deadlines.
  Clock::duration RunAll() {
    const Clock::time_point start = Clock::now();
    context_.run();
    return Clock::now() - start;
  }

  boost::asio::io_context context_;
  std::unique_ptr<Deadlines> deadlines_ = std::make_unique<Deadlines>(context_);
  std::vector<Told> told_;
  std::function<void(std::size_t)> on_told_ = [](std::size_t) {};
  // On the clock the deadlines are set by, which may lag the precise one by a tick.
  const Clock::time_point began_ = utils::CoarseSteadyNow();

 private:
  struct Owner {
    DeadlinesTest* test;
    std::size_t index;
  };
  static void OnExpire(void* owner) {
    const Owner& o = *static_cast<Owner*>(owner);
    o.test->told_.push_back({o.index, Clock::now() - o.test->began_});
    o.test->on_told_(o.index);
  }

  std::array<Owner, kWatches> owners_;
  std::array<std::unique_ptr<DeadlineWatch>, kWatches> watches_;
};

std::vector<std::size_t> Order(const std::vector<Told>& told) {
  std::vector<std::size_t> order;
  for (const auto& t : told) order.push_back(t.index);
  return order;
}

// Each is told once its own time-out has passed, never before, in deadline order across the
// lines of different time-outs, and a shorter time-out set after a longer one is not held up
// behind it. One set anew expires by its new deadline only; one cleared is not told.
TEST_F(DeadlinesTest, TellsEachWhenItsLatestDeadlinePassesInDeadlineOrder) {
  deadlines_->Set(Nth(0), 10s);  // cleared below: the timer must not wait for it
  deadlines_->Set(Nth(1), 120ms);
  deadlines_->Set(Nth(2), 40ms);
  deadlines_->Set(Nth(3), 30ms);
  deadlines_->Set(Nth(3), 80ms);  // anew, later
  deadlines_->Clear(Nth(0));
  const Clock::duration took = RunAll();
  EXPECT_EQ(Order(told_), (std::vector<std::size_t>{2, 3, 1}));
  ASSERT_EQ(told_.size(), 3u);
  EXPECT_GE(told_[0].after, 40ms);
  EXPECT_GE(told_[1].after, 80ms);
  EXPECT_GE(told_[2].after, 120ms);
  EXPECT_LT(took, 5s) << "waited for a cleared deadline";
}

// A deadline set while the timer waits for a later one is served on time.
TEST_F(DeadlinesTest, AnEarlierDeadlineSetLaterIsNotHeldUpBehindTheTimersWait) {
  deadlines_->Set(Nth(0), 10s);
  boost::asio::post(context_, [&] { deadlines_->Set(Nth(1), 20ms); });
  on_told_ = [&](std::size_t) { deadlines_->Clear(Nth(0)); };
  const Clock::duration took = RunAll();
  EXPECT_EQ(Order(told_), (std::vector<std::size_t>{1}));
  EXPECT_LT(took, 5s);
}

// A watch told may set deadlines again, its own or another's, of a time-out not seen before.
TEST_F(DeadlinesTest, AWatchToldMaySetDeadlinesAgain) {
  int again = 2;
  on_told_ = [&](std::size_t index) {
    if (index == 0 && again-- > 0) deadlines_->Set(Nth(0), 10ms);
    if (index == 0 && again == 0) deadlines_->Set(Nth(1), 15ms);
  };
  deadlines_->Set(Nth(0), 5ms);
  RunAll();
  EXPECT_EQ(Order(told_), (std::vector<std::size_t>{0, 0, 0, 1}));
}

// The deadlines of a thread that ends let go of their watches, which then outlive them.
TEST_F(DeadlinesTest, LetGoOfTheirWatchesWhenDestroyed) {
  deadlines_->Set(Nth(0), 1s);
  deadlines_->Set(Nth(1), 2s);
  deadlines_.reset();
  EXPECT_FALSE(Nth(0).is_linked());
  EXPECT_FALSE(Nth(1).is_linked());
}

}  // namespace
}  // namespace web
