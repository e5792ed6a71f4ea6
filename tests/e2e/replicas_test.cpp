// Several copies of the service against one database, as an operator runs replicas: deployments
// started together, a deployer killed halfway, and a database host list whose first host is down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/raw_client.hpp"
#include "modules/cmd/dbtool.hpp"
#include "modules/cmd/deploy_lock.hpp"
#include "pg/pg.hpp"
#include "support/pg_fixture.hpp"
#include "support/pg_rows.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::seconds;
using testing::HasSubstr;

constexpr std::string_view kListening = "Listening and serving HTTP on :";

// One cardbot process with a configuration of its own (HTTP on a free port).
struct Replica {
  Replica(const std::string& config_yaml, std::vector<std::string> args) {
    dir.Write("config.yml", config_yaml);
    process = std::make_unique<support::ChildProcess>(
        support::kCardbotBin, std::move(args), support::ProcessOptions{.workDir = dir.Path()});
  }

  // The port it serves on, once it says so; 0 when it ends or takes longer than `timeout`.
  int WaitServing(std::chrono::milliseconds timeout = seconds(60)) {
    std::optional<std::string> line =
        process->WaitForLine(support::Stream::kStderr, kListening, timeout);
    return line ? std::stoi(line->substr(line->rfind(':') + 1)) : 0;
  }

  std::string Err() const { return process->Output(support::Stream::kStderr); }

  support::TempDir dir;
  std::unique_ptr<support::ChildProcess> process;
};

// The answer to GET "/" on 127.0.0.1:`port`: "200 Hello" when the service is well.
std::string GetRoot(int port) {
  abuse::RawClient client(static_cast<unsigned short>(port));
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::optional<abuse::HttpAnswer> answer = client.ReadAnswer();
  return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// How often `needle` occurs in `text`.
int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class ReplicasE2E : public testing::Test {
 protected:
  std::string Versions() {
    return db_.Query(
        "select version, count(*) from public.version_ctrl group by version order by 1");
  }

  support::FreshDatabase db_;
};

// A rolling start: four deployers on a fresh database. One deploys, the others wait for it,
// find nothing pending and serve too.
TEST_F(ReplicasE2E, DeployersStartedTogetherAllComeUpServing) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Replica>> replicas;
  for (int i = 0; i < 4; ++i) {
    replicas.push_back(std::make_unique<Replica>(support::PgConfigYaml(db_.Name(), 0, "replica"),
                                                 std::vector<std::string>{"-dbtool"}));
  }
  std::string all_logs;
  int deployed = 0;
  for (auto& replica : replicas) {
    int port = replica->WaitServing();
    ASSERT_NE(port, 0) << replica->Err();
    EXPECT_EQ(GetRoot(port), "200 Hello");
    std::string err = replica->Err();
    all_logs += err;
    if (err.find("Database Schema Version is  -1\n") == 0) {
      ++deployed;
    } else {
      // Those that found the lock taken say so once, then read the version afresh and go
      // straight on to serve; one that came after the deployment only reads it.
      const std::string waited =
          "Waiting for another deployment of this database to end (advisory lock " +
          std::to_string(cmd::kDeployLockKey) + ")\n";
      std::string before_serving = err.substr(0, err.find(kListening));
      if (before_serving.find(waited) == 0) before_serving.erase(0, waited.size());
      EXPECT_EQ(before_serving, "Database Schema Version is  3\n");
    }
  }
  std::printf("[figures] %zu deployers at once: all serving after %lld ms\n", replicas.size(),
              static_cast<long long>(MillisecondsSince(started)));
  EXPECT_EQ(deployed, 1) << all_logs;
  for (const char* run : {"Run Version: 1,", "Run Version: 2,", "Run Version: 3,"}) {
    EXPECT_EQ(Count(all_logs, run), 1) << run << "\n" << all_logs;
  }
  EXPECT_EQ(Versions(), "1|1\n2|1\n3|1\n");
}

// A deployer killed while its transaction waits on a lock leaves the database at its old version;
// the deployer that waited behind it then goes ahead from that version.
TEST_F(ReplicasE2E, AKilledDeployerLeavesTheOldVersionAndTheNextGoesAhead) {
  // The database at version 1.
  {
    std::shared_ptr<pg::Pool> pool = *pg::Pool::Open(support::PgUrl(db_.Name()));
    testing::internal::CaptureStderr();
    utils::Status error = cmd::Deploy(*pool, {{"main.sql", 1}}, schema::ReadSchema);
    testing::internal::GetCapturedStderr();
    pool->Close();
    ASSERT_FALSE(error) << error->text;
  }
  // Hold the table that version 2 refers to, so that the first deployer's scripts wait.
  pg::Result<pg::Transaction> blocker = db_.Pool().Begin();
  ASSERT_TRUE(blocker) << blocker.error().text;
  ASSERT_FALSE(blocker->Exec("lock table public.cards in access exclusive mode"));

  const std::string config = support::PgConfigYaml(db_.Name(), 0, "replica");
  Replica first(config, {"-dbtool"});
  ASSERT_TRUE(first.process->WaitForLine(support::Stream::kStderr, "Run Version: 2,", seconds(30)))
      << first.Err();
  const std::string waiting_on_table =
      "select count(*) from pg_stat_activity where datname = current_database() and "
      "wait_event_type = 'Lock' and wait_event = 'relation'";
  ASSERT_EQ(db_.QueryUntil(waiting_on_table, "1\n"), "1\n");

  Replica second(config, {"-dbtool"});
  const std::string waiting_on_deployment =
      "select count(*) from pg_locks where locktype = 'advisory' and not granted and database = "
      "(select oid from pg_database where datname = current_database())";
  ASSERT_EQ(db_.QueryUntil(waiting_on_deployment, "1\n"), "1\n");

  first.process->Signal(SIGKILL);
  EXPECT_EQ(first.process->Wait(seconds(10)).termSignal, SIGKILL);
  EXPECT_EQ(Versions(), "1|1\n");
  // Its server session ends once it finds its client gone, after the blocked statement.
  ASSERT_FALSE(blocker->Rollback());
  const auto released = std::chrono::steady_clock::now();

  int port = second.WaitServing();
  std::printf("[figures] killed deployer: the next one serving %lld ms after the table lock\n",
              static_cast<long long>(MillisecondsSince(released)));
  ASSERT_NE(port, 0) << second.Err();
  EXPECT_THAT(second.Err(), HasSubstr("Database Schema Version is  1\n"
                                      "Run Version: 2, FileName: 20190106-1.sql\n"
                                      "Run Version: 3, FileName: 20190115-1.sql\n"));
  EXPECT_EQ(GetRoot(port), "200 Hello");
  EXPECT_EQ(Versions(), "1|1\n2|1\n3|1\n");
}

// database.host as a list: the client tries each host in turn, so a first host that is down
// costs only the refused connection, for the deployment and the service alike.
TEST_F(ReplicasE2E, AHostListReachesTheSecondHostWhenTheFirstIsDown) {
  const support::PgServer& server = support::Pg();
  const std::string live = server.host + ":" + std::to_string(server.port);
  std::string config = support::PgConfigYaml(db_.Name(), 0, "replica");
  const std::string dead = "127.0.0.1:" + std::to_string(support::ClosedPort());
  config.replace(config.find(live), live.size(), dead + "," + live);
  ASSERT_THAT(config, HasSubstr("host: \"" + dead + "," + live + "\"\n"));

  Replica replica(config, {"-dbtool"});
  int port = replica.WaitServing();
  ASSERT_NE(port, 0) << replica.Err();
  EXPECT_EQ(GetRoot(port), "200 Hello");
  EXPECT_EQ(Versions(), "1|1\n2|1\n3|1\n");
}

}  // namespace
