#include "web/quiet_ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace web {
namespace {

// A ring on a context of its own, with watches that note the order they are told in.
class QuietRingTest : public testing::Test {
 protected:
  static constexpr std::size_t kWatches = 2 * QuietRing::kWarmAtOnce;

  QuietRingTest() {
    for (std::size_t i = 0; i < kWatches; ++i) {
      owners_[i] = {this, i};
      watches_[i] = std::make_unique<QuietWatch>(&QuietRingTest::OnQuiet, &owners_[i]);
    }
  }

  QuietWatch& Nth(std::size_t i) { return *watches_[i]; }

  boost::asio::io_context context_;
  ExchangePool exchanges_;
  std::unique_ptr<QuietRing> ring_ = std::make_unique<QuietRing>(context_, exchanges_);
  std::vector<std::size_t> told_;

 private:
  struct Owner {
    QuietRingTest* test;
    std::size_t index;
  };
  static void OnQuiet(void* owner) {
    const Owner& o = *static_cast<Owner*>(owner);
    o.test->told_.push_back(o.index);
  }

  std::array<Owner, kWatches> owners_;
  std::array<std::unique_ptr<QuietWatch>, kWatches> watches_;
};

// Those still watched are told, oldest first; one that left, or came back since, is not told
// for its first wait. Once the ring is empty the thread keeps a quiet time's spares only.
TEST_F(QuietRingTest, TellsTheQuietOnesOldestFirstAndThenShrinksTheSpares) {
  std::vector<std::unique_ptr<Exchange>> taken;
  for (std::size_t i = 0; i < ExchangePool::kSpares; ++i) taken.push_back(exchanges_.Take());
  for (auto& exchange : taken) exchanges_.GiveBack(std::move(exchange));
  ASSERT_EQ(exchanges_.Spares(), ExchangePool::kSpares);

  for (std::size_t i : {3, 1, 2, 0}) ring_->Watch(Nth(i));
  ring_->Leave(Nth(2));
  ring_->Watch(Nth(3));  // anew: now the newest
  context_.run();        // the sweeps run until the ring is empty
  EXPECT_EQ(told_, (std::vector<std::size_t>{1, 0, 3}));
  EXPECT_EQ(exchanges_.Spares(), 2u);
}

// Under load every warm wait ends with the next request, and any number of connections may wait
// warm; once one has gone quiet, a burst of such connections may be under way, and at most
// kWarmAtOnce wait warm at a time, until enough warm waits have ended with a request since.
TEST_F(QuietRingTest, BoundsWarmWaitsOnlyWhileQuietOnesOutweighAnsweredOnes) {
  for (std::size_t i = 0; i < kWatches; ++i) ring_->Watch(Nth(i));
  EXPECT_TRUE(ring_->KeepsWarm()) << "no warm wait has ended quiet yet";
  for (std::size_t i = 0; i < kWatches; ++i) ring_->Leave(Nth(i));

  ring_->Watch(Nth(0));
  context_.run();  // the sweep tells it, then stops: nothing else is watched
  ASSERT_EQ(told_.size(), 1u);
  for (std::size_t i = 0; i + 1 < QuietRing::kWarmAtOnce; ++i) ring_->Watch(Nth(i));
  EXPECT_TRUE(ring_->KeepsWarm());
  ring_->Watch(Nth(QuietRing::kWarmAtOnce - 1));
  EXPECT_FALSE(ring_->KeepsWarm());

  // Steady load: the waits end with requests, each connection waiting warm again at once.
  const std::size_t last = QuietRing::kWarmAtOnce - 1;
  for (std::size_t n = 1; n < QuietRing::kAnsweredPerQuiet; ++n) {
    ring_->Leave(Nth(last));
    ring_->Watch(Nth(last));
  }
  EXPECT_FALSE(ring_->KeepsWarm()) << "one answered wait short";
  ring_->Leave(Nth(last));
  ring_->Watch(Nth(last));
  EXPECT_TRUE(ring_->KeepsWarm());
}

// However many went quiet at once, a bounded number of answered warm waits lifts the bound.
TEST_F(QuietRingTest, OwesABoundedNumberOfAnswersAfterAMassQuiet) {
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < kWatches; ++i) ring_->Watch(Nth(i));
    context_.run();
    context_.restart();
  }
  ASSERT_EQ(told_.size(), 20 * kWatches);
  for (std::size_t i = 0; i < QuietRing::kWarmAtOnce; ++i) ring_->Watch(Nth(i));
  std::size_t answered = 0;
  while (!ring_->KeepsWarm() && answered <= QuietRing::kMostOwed) {
    ring_->Leave(Nth(0));
    ring_->Watch(Nth(0));
    ++answered;
  }
  EXPECT_EQ(answered, QuietRing::kMostOwed);
}

// The thread's connections may outlive its ring (its io_context destroys them after it): they
// must not touch it then (ASan sees it if they do).
TEST_F(QuietRingTest, WatchesOutliveTheirRing) {
  for (std::size_t i = 0; i < kWatches; ++i) ring_->Watch(Nth(i));
  ring_.reset();
  EXPECT_TRUE(told_.empty());
}

}  // namespace
}  // namespace web
