// pg::HealthCheck against a server of the test's own that it stops and freezes: every check
// ends by its deadline, says whether it timed out, and keeps one connection at most, a live one.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pg/pg.hpp"
#include "support/own_cluster.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCheckName = "health_check_test";

class HealthCheckTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster.Started()); }

  // The backends of the check's connections, found from a connection of another name (each
  // backend is its connection's pg_backend_pid()).
  std::vector<pid_t> CheckBackends() {
    auto observer = pg::Connection::Open(cluster.Url("observer"));
    if (!observer) return {};
    auto rows = (*observer)->Query(
        "select pid from pg_stat_activity where application_name = $1 order by pid", {kCheckName});
    std::vector<pid_t> pids;
    for (int row = 0; rows && row < rows->Count(); ++row) {
      pids.push_back(std::stoi(std::string(rows->Text(row, 0))));
    }
    return pids;
  }

  // Runs the check with `deadline_in`; its outcome and how long it took.
  std::pair<pg::Status, Clock::duration> Timed(Clock::duration deadline_in) {
    const Clock::time_point start = Clock::now();
    pg::Status failed = check.Run(start + deadline_in);
    return {failed, Clock::now() - start};
  }

  support::OwnCluster cluster;
  pg::HealthCheck check{cluster.Url(kCheckName)};
};

TEST_F(HealthCheckTest, KeepsOneConnectionFromCheckToCheckWhileTheServerAnswers) {
  ASSERT_EQ(check.Run(Clock::now() + 5s), std::nullopt);
  const std::vector<pid_t> first = CheckBackends();
  ASSERT_EQ(first.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check.Run(Clock::now() + 5s), std::nullopt);
  EXPECT_EQ(CheckBackends(), first);
}

TEST_F(HealthCheckTest, AStoppedServerFailsAtOnceWithTheClientsErrorAndIsFoundAgain) {
  ASSERT_EQ(check.Run(Clock::now() + 5s), std::nullopt);
  ASSERT_TRUE(cluster.Run("stop"));
  // The kept connection broke, then no connection is had: each says so long before its
  // deadline, and neither is taken for a time-out.
  for (int i = 0; i < 2; ++i) {
    auto [failed, took] = Timed(10s);
    ASSERT_NE(failed, std::nullopt) << i;
    EXPECT_FALSE(failed->timed_out) << failed->text;
    EXPECT_FALSE(failed->text.empty());
    EXPECT_LT(took, 5s) << failed->text;
  }
  ASSERT_TRUE(cluster.Run("start"));
  EXPECT_EQ(check.Run(Clock::now() + 5s), std::nullopt);
}

TEST_F(HealthCheckTest, AFrozenServerEndsTheCheckAtItsDeadlineAndItsConnectionIsLetGo) {
  constexpr auto kDeadline = 500ms;
  // The postmaster frozen: the kernel takes the new connection, nobody answers its login.
  {
    support::Frozen frozen({cluster.Postmaster()});
    auto [failed, took] = Timed(kDeadline);
    ASSERT_NE(failed, std::nullopt);
    EXPECT_TRUE(failed->timed_out) << failed->text;
    EXPECT_EQ(failed->text, "no answer before the deadline");
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kDeadline + 1s);
  }
  ASSERT_EQ(check.Run(Clock::now() + 5s), std::nullopt);

  // The kept connection's backend frozen: "select 1" goes unanswered.
  const std::vector<pid_t> kept = CheckBackends();
  ASSERT_EQ(kept.size(), 1u);
  {
    support::Frozen frozen(kept);
    auto [failed, took] = Timed(kDeadline);
    ASSERT_NE(failed, std::nullopt);
    EXPECT_TRUE(failed->timed_out) << failed->text;
    EXPECT_LT(took, kDeadline + 1s);
  }
  // The next check logs in anew; the frozen backend, let go, ends once it runs again.
  ASSERT_EQ(check.Run(Clock::now() + 5s), std::nullopt);
  std::vector<pid_t> now = CheckBackends();
  for (const auto until = Clock::now() + 5s; now.size() != 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    now = CheckBackends();
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, kept);
}

}  // namespace
