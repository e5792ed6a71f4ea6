// TLS to the database from the real executable: the deployment (-dbtool) and the serving pool
// both reach the test server with TLS on as `database.sslmode` asks, and a certificate that
// fails the check stops the start before anything is deployed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "pg/pg.hpp"
#include "support/pg_fixture.hpp"
#include "support/pg_rows.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::seconds;
using testing::EndsWith;
using testing::HasSubstr;

class DatabaseTlsE2E : public testing::Test {
 protected:
  void SetUp() override {
    pg::Result<std::shared_ptr<pg::Pool>> pool =
        pg::Pool::Open("postgres://" + server_.user + ":" + server_.pass + "@127.0.0.1:" +
                       std::to_string(server_.port) + "/" + db_ + "?sslmode=disable");
    ASSERT_TRUE(pool) << pool.error().text;
    admin_ = *pool;
  }
  void TearDown() override {
    if (admin_) admin_->Close();
  }

  // A configuration that deploys to and serves from the test database over TLS, reaching the
  // server under `host`.
  std::string Config(const std::string& host) const {
    return "port: 0\n"
           "database:\n"
           "  host: " +
           host + ":" + std::to_string(server_.port) +
           "\n"
           "  user: " +
           server_.user +
           "\n"
           "  pass: " +
           server_.pass +
           "\n"
           "  db: " +
           db_ +
           "\n"
           "  sslmode: verify-full\n"
           "  sslrootcert: " +
           server_.ca_file + "\n";
  }

  const support::PgServer& server_ = support::PgTls();
  const std::string db_ = support::CreateTlsDatabase();
  std::shared_ptr<pg::Pool> admin_;
  support::TempDir dir_;
};

TEST_F(DatabaseTlsE2E, DeploysAndServesOverTls) {
  dir_.Write("config.yml", Config("localhost"));
  support::ChildProcess service(support::kCardbotBin, {"-config", "config.yml", "-dbtool"},
                                {.workDir = dir_.Path()});
  ASSERT_TRUE(
      service.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30)))
      << service.Output(support::Stream::kStderr);
  EXPECT_THAT(service.Output(support::Stream::kStderr), HasSubstr("Run Version: 3"));
  EXPECT_EQ(support::RowsText(*admin_, "select version from public.version_ctrl order by 1"),
            "1\n2\n3\n");
  // The serving pool keeps its connections; every one of them, but this look's own, is TLS.
  EXPECT_EQ(support::RowsText(*admin_,
                              "select count(*) > 0, bool_and(s.ssl) from pg_stat_ssl s"
                              " join pg_stat_activity a using (pid)"
                              " where a.datname = current_database() and pid <> pg_backend_pid()"),
            "t|t\n");
}

TEST_F(DatabaseTlsE2E, ACertificateForAnotherNameStopsTheDeploymentBeforeItBegins) {
  dir_.Write("config.yml", Config("127.0.0.1"));
  support::ProcessResult result = support::RunProcess(
      support::kCardbotBin, {"-config", "config.yml", "-dbtool"}, {.workDir = dir_.Path()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, HasSubstr("server certificate for \"localhost\" (and 1 other name) "
                                    "does not match host name \"127.0.0.1\""));
  EXPECT_THAT(result.err, Not(HasSubstr("Database Schema Version")));
  EXPECT_EQ(support::RowsText(*admin_, "select to_regclass('public.version_ctrl') is null"), "t\n");
}

}  // namespace
