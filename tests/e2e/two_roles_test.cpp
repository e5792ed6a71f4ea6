// The README's two-role set-up, statement for statement: a deploying superuser that logs in
// with a password owns the database and deploys through cardbot-deploy; the serving role only
// logs in, serves, and reads the catalogue through the default privileges given ahead of the
// deployment. A role that may not read the version table is told which role deploys, before
// anything runs. With the durable event store, the serving role also writes the store's tables,
// by a grant on them alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "e2e/raw_client.hpp"
#include "pg/pg.hpp"
#include "router/line/signature.hpp"
#include "support/pg_fixture.hpp"
#include "support/pg_rows.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::seconds;
using testing::EndsWith;
using testing::HasSubstr;

const std::string kDeployScript = std::string(support::kSourceDir) + "/contrib/cardbot-deploy";

std::shared_ptr<pg::Pool> OpenPool(const std::string& url) {
  pg::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(url);
  if (!pool) throw std::runtime_error(pool.error().text);
  return *pool;
}

// The statement's error text, empty when it ran.
std::string ErrorOf(pg::Pool& pool, const std::string& sql) {
  pg::Status error = pool.Exec(sql);
  return error ? error->text : "";
}

class TwoRolesE2E : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    deployer_ = "cardbot_deploy_" + suffix;
    server_ = "cardbot_serve_" + suffix;
    stranger_ = "cardbot_other_" + suffix;
    db_ = "cardbot_roles_" + suffix;
    admin_ = OpenPool(support::PgUrl(support::Pg().db));
    // Preparing the database: the two roles, the database the deploying role owns, and the
    // serving role's read access to every table the deploying role will make there.
    for (const std::string& sql :
         {"create role " + deployer_ + " login superuser password 'deploy-pass'",
          "create role " + server_ + " login password 'serve-pass'",
          "create role " + stranger_ + " login password 'other-pass'",
          "create database " + db_ + " owner " + deployer_}) {
      ASSERT_EQ(ErrorOf(*admin_, sql), "") << sql;
    }
    db_admin_ = OpenPool(support::PgUrl(db_));
    ASSERT_EQ(ErrorOf(*db_admin_, "alter default privileges for role " + deployer_ +
                                  " in schema public grant select on tables to " + server_),
              "");
    dir_.Write("deploy.yml", Config(deployer_, "deploy-pass"));
    dir_.Write("config.yml", Config(server_, "serve-pass"));
    dir_.Write("other.yml", Config(stranger_, "other-pass"));
  }
  void TearDown() override {
    if (db_admin_) db_admin_->Close();
    if (!admin_) return;
    ErrorOf(*admin_, "drop database if exists " + db_ + " with (force)");
    for (const std::string& role : {deployer_, server_, stranger_}) {
      ErrorOf(*admin_, "drop role if exists " + role);
    }
    admin_->Close();
  }

  std::string Config(const std::string& role, const std::string& pass) const {
    const support::PgServer& pg = support::Pg();
    return "port: 0\ndatabase:\n  host: \"" + pg.host + ":" + std::to_string(pg.port) +
           "\"\n  user: " + role + "\n  pass: " + pass + "\n  db: " + db_ +
           "\nline:\n  secret: two-roles\n";
  }
  std::string UrlOf(const std::string& role, const std::string& pass) const {
    const support::PgServer& pg = support::Pg();
    return "postgres://" + role + ":" + pass + "@" + pg.host + ":" + std::to_string(pg.port) +
           "/" + db_ + "?sslmode=disable";
  }

  support::ProcessResult Deploy(const std::string& config) {
    return support::RunProcess(
        kDeployScript, {config},
        {.workDir = dir_.Path(), .env = {{"CARDBOT_BIN", support::kCardbotBin}},
         .timeout = seconds(60)});
  }

  support::TempDir dir_;
  std::string deployer_, server_, stranger_, db_;
  std::shared_ptr<pg::Pool> admin_, db_admin_;
};

TEST_F(TwoRolesE2E, TheDeployingRoleDeploysAndTheServingRoleServesAndReadsTheCatalogue) {
  support::ProcessResult deployed = Deploy("deploy.yml");
  ASSERT_EQ(deployed.exitStatus, 0) << deployed.err;
  EXPECT_EQ(deployed.err,
            "Database Schema Version is  -1\n"
            "Run Version: 1, FileName: main.sql\n"
            "Run Version: 2, FileName: 20190106-1.sql\n"
            "Run Version: 3, FileName: 20190115-1.sql\n");
  EXPECT_EQ(support::RowsText(*db_admin_,
                              "select string_agg(distinct tableowner, ',') from pg_tables "
                              "where schemaname = 'public'"),
            deployer_ + "\n");

  // The serving role serves...
  support::ChildProcess service(support::kCardbotBin, {"-config", "config.yml"},
                                {.workDir = dir_.Path()});
  std::optional<std::string> line =
      service.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
  ASSERT_TRUE(line) << service.Output(support::Stream::kStderr);
  abuse::RawClient client(static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1))));
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client.ReadAnswer().value_or(abuse::HttpAnswer{}).body, "Hello");

  // ...reads every table of the catalogue, and changes none of them.
  std::shared_ptr<pg::Pool> serving = OpenPool(UrlOf(server_, "serve-pass"));
  EXPECT_EQ(support::RowsText(*serving,
                              "select (select count(*) from cards), (select count(*) from sets), "
                              "(select count(*) from card_price), "
                              "(select count(*) from version_ctrl)"),
            "0|0|0|3\n");
  EXPECT_THAT(ErrorOf(*serving, "delete from cards"), HasSubstr("permission denied for table cards"));
  EXPECT_THAT(ErrorOf(*serving, "create table mine (i int)"),
              HasSubstr("permission denied for schema public"));
  serving->Close();

  // Deploying again with the serving role finds nothing to do: it can read the version.
  support::ProcessResult again = Deploy("config.yml");
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.err, "Database Schema Version is  3\n");
}

TEST_F(TwoRolesE2E, WithTheEventStoreTheServingRoleWritesItsTablesAndNothingElse) {
  dir_.Write("deploy-store.yml", Config(deployer_, "deploy-pass") + "events: {store: database}\n");
  dir_.Write("config-store.yml", Config(server_, "serve-pass") + "events: {store: database}\n");
  // cardbot-deploy keeps the events section: the store's tables follow the schema.
  support::ProcessResult deployed = Deploy("deploy-store.yml");
  ASSERT_EQ(deployed.exitStatus, 0) << deployed.err;
  EXPECT_THAT(deployed.err, EndsWith("Event Store Schema Version is  -1\n"
                                     "Run Version: 1, FileName: store-1.sql\n"));
  const std::string store_tables = "public.event_keys, public.event_queue, public.event_owners";
  ASSERT_EQ(ErrorOf(*db_admin_, "grant select, insert, update, delete on " + store_tables +
                                    " to " + server_),
            "");

  // The serving role writes each of the store's tables...
  std::shared_ptr<pg::Pool> serving = OpenPool(UrlOf(server_, "serve-pass"));
  for (const char* sql : {
           "insert into event_owners (owner) values (gen_random_uuid())",
           "update event_owners set renewed_at = clock_timestamp()",
           "insert into event_keys (destination, event_id, received_at) values ('U1', 'e1', now())",
           "update event_keys set handled_at = now()",
           "insert into event_queue (destination, event_id, position, body, received_at, owner) "
           "select 'U1', 'e1', 0, '{}', now(), owner from event_owners",
           "update event_queue set runs = runs + 1",
           "delete from event_queue",
           "delete from event_keys",
           "delete from event_owners",
       }) {
    EXPECT_EQ(ErrorOf(*serving, sql), "") << sql;
  }
  // ...serves with the store: a webhook's event is committed, run and marked done as it...
  support::ChildProcess service(support::kCardbotBin, {"-config", "config-store.yml"},
                                {.workDir = dir_.Path()});
  std::optional<std::string> line =
      service.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
  ASSERT_TRUE(line) << service.Output(support::Stream::kStderr);
  const std::string body =
      R"({"destination":"U1","events":[{"type":"follow","webhookEventId":"E1"}]})";
  abuse::RawClient client(static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1))));
  client.Send("POST /line HTTP/1.1\r\nHost: a\r\nX-Line-Signature: " +
              *line::LineSignature("two-roles", body) + "\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(client.ReadAnswer().value_or(abuse::HttpAnswer{}).status, 200);
  EXPECT_EQ(support::RowsTextOnceEqual(*serving, "select count(handled_at) from event_keys", "1\n"),
            "1\n");
  service.Signal(SIGTERM);
  service.Wait(seconds(10));
  EXPECT_EQ(support::RowsText(*serving, "select count(*) from event_owners"), "0\n")
      << service.Output(support::Stream::kStderr);

  // ...reads their versions and changes neither version table nor the catalogue.
  EXPECT_EQ(support::RowsText(*serving, "select version from event_store_version"), "1\n");
  EXPECT_THAT(ErrorOf(*serving, "delete from event_store_version"),
              HasSubstr("permission denied for table event_store_version"));
  EXPECT_THAT(ErrorOf(*serving, "insert into version_ctrl (version) values (9)"),
              HasSubstr("permission denied for table version_ctrl"));
  EXPECT_THAT(ErrorOf(*serving, "drop table event_queue"), HasSubstr("must be owner"));
  serving->Close();

  support::ProcessResult again = Deploy("config-store.yml");
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.err, "Database Schema Version is  3\nEvent Store Schema Version is  1\n");
}

// A role without the grants would see no version table and run every script again: it is
// stopped before, with the role to deploy as, and the database stays as it was. The grant on
// the existing tables (for a database deployed before the default privileges) lets it read.
TEST_F(TwoRolesE2E, ARoleThatCannotReadTheVersionTableIsToldWhichRoleDeploys) {
  ASSERT_EQ(Deploy("deploy.yml").exitStatus, 0);
  support::ProcessResult refused = Deploy("other.yml");
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "role \"" + stranger_ + "\" may not read public.version_ctrl, which " +
                             "belongs to \"" + deployer_ + "\": deploy as \"" + deployer_ +
                             "\" or as a superuser\n");
  EXPECT_EQ(support::RowsText(*db_admin_, "select count(*) from version_ctrl"), "3\n");

  ASSERT_EQ(ErrorOf(*db_admin_, "grant select on all tables in schema public to " + stranger_), "");
  support::ProcessResult granted = Deploy("other.yml");
  EXPECT_EQ(granted.exitStatus, 0) << granted.err;
  EXPECT_EQ(granted.err, "Database Schema Version is  3\n");
}

}  // namespace
