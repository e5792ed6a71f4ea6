#include "pg/pg.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/pg_fixture.hpp"
#include "support/pool_counts.hpp"

namespace {

using namespace std::chrono_literals;

// Waits for `future`, ending the test binary when it takes longer than any sane run would:
// a deadlocked pool must fail the test, not hang it.
template <class T>
T Await(std::future<T>& future, std::chrono::seconds limit = 30s) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out waiting";
    std::fprintf(stderr, "timed out waiting: the pool deadlocked\n");
    std::_Exit(2);
  }
  return future.get();
}

// libpq's own message for a failed connection to `url`, without the final line break.
std::string LibpqConnectError(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string text = PQerrorMessage(conn);
  PQfinish(conn);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::shared_ptr<pg::Pool> OpenPool(const std::string& url) {
  auto pool = pg::Pool::Open(url);
  if (!pool) ADD_FAILURE() << pool.error().text;
  return pool ? *pool : nullptr;
}

// Every test gets a database of its own and a pool on it.
class PgTest : public ::testing::Test {
 protected:
  std::int64_t Count(const std::string& sql) {
    auto n = pool_->QueryInt64(sql);
    EXPECT_TRUE(n.ok()) << n.error().text;
    return n ? *n : -1;
  }

  // Backends connected to this test's database, seen from a connection outside the pool.
  // Backends exit a moment after their client disconnects, so this waits for `expected`.
  int ServerSessions(int expected) {
    auto admin = OpenPool(support::PgUrl(support::Pg().db));
    admin->SetMaxIdleConns(0);
    std::int64_t n = -1;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && n != expected;
         std::this_thread::sleep_for(20ms)) {
      n = *admin->QueryInt64("select count(*) from pg_stat_activity where datname = $1", {db_});
    }
    return static_cast<int>(n);
  }

  std::string db_ = support::CreateDatabase();
  std::shared_ptr<pg::Pool> pool_ = OpenPool(support::PgUrl(db_));
};

TEST(PgOpen, ChecksTheUrlAndConnectsToNothing) {
  auto bad = pg::Pool::Open("postgres://u@h/db?no_such_option=1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "invalid URI query parameter: \"no_such_option\"");

  auto pool =
      pg::Pool::Open("postgres://u@127.0.0.1:" + std::to_string(support::ClosedPort()) + "/db");
  ASSERT_TRUE(pool.ok()) << pool.error().text;
  EXPECT_EQ(support::OpenCount(**pool), 0);
}

TEST(PgOpen, ConnectionFailuresCarryLibpqText) {
  const std::string refused =
      "postgres://u@127.0.0.1:" + std::to_string(support::ClosedPort()) + "/db?sslmode=disable";
  const std::string unknown_db = support::PgUrl("no_such_database");
  const std::string bad_password = "postgres://" + support::Pg().user +
                                   ":wrong@127.0.0.1:" + std::to_string(support::Pg().port) +
                                   "/x?sslmode=disable";
  struct Case {
    std::string url;
    std::string fragment;
  } cases[] = {
      {refused, "Connection refused"},
      {unknown_db, "database \"no_such_database\" does not exist"},
      {bad_password, "password authentication failed"},
  };
  for (const Case& c : cases) {
    auto pool = OpenPool(c.url);
    pg::Status status = pool->Ping();
    ASSERT_TRUE(status) << c.url;
    EXPECT_EQ(status->text, LibpqConnectError(c.url));
    EXPECT_NE(status->text.find(c.fragment), std::string::npos) << status->text;
    EXPECT_FALSE(status->no_rows);
    EXPECT_EQ(support::OpenCount(*pool), 0) << "a failed connection must not count as open";
  }
}

TEST_F(PgTest, PingKeepsTheConnectionForReuse) {
  ASSERT_FALSE(pool_->Ping());
  EXPECT_EQ(support::IdleCount(*pool_), 1);
  ASSERT_FALSE(pool_->Ping());
  EXPECT_EQ(support::OpenCount(*pool_), 1);
}

TEST_F(PgTest, QueryReturnsTextsNullsAndNames) {
  auto lease = pool_->Acquire();
  ASSERT_TRUE(lease.ok()) << lease.error().text;
  // Parameters travel apart from the statement: quotes and dollars stay data.
  auto rows =
      lease->Query("select $1::text as a, null::text as b, $2::int * 2 as c", {"it's $1", "21"});
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->Count(), 1);
  ASSERT_EQ(rows->Columns(), 3);
  EXPECT_EQ(rows->Text(0, 0), "it's $1");
  EXPECT_FALSE(rows->IsNull(0, 0));
  EXPECT_TRUE(rows->IsNull(0, 1));
  EXPECT_EQ(rows->Text(0, 1), "");
  EXPECT_EQ(rows->Text(0, 2), "42");
  EXPECT_EQ(rows->ColumnName(2), "c");
}

TEST_F(PgTest, SingleValueQueriesTellNoRowFromNullFromValue) {
  struct Case {
    const char* sql;
    pg::Params params;
    std::optional<std::int64_t> value;  // none: an error is expected
    bool no_rows;
    const char* error_fragment;
  } cases[] = {
      {"select 42::bigint", {}, 42, false, ""},
      {"select $1::bigint - 1", {"-9223372036854775807"}, INT64_MIN, false, ""},
      {"select 1 where false", {}, std::nullopt, true, "no rows"},
      {"select null::bigint as version", {}, std::nullopt, false, "\"version\""},
      {"select 'abc'", {}, std::nullopt, false, "abc"},
      {"select 1.5", {}, std::nullopt, false, "1.5"},
      {"selec 1", {}, std::nullopt, false, "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto n = pool_->QueryInt64(c.sql, c.params);
    ASSERT_EQ(n.ok(), c.value.has_value()) << (n ? "" : n.error().text);
    if (c.value) {
      EXPECT_EQ(*n, *c.value);
    } else {
      EXPECT_EQ(n.error().no_rows, c.no_rows);
      EXPECT_NE(n.error().text.find(c.error_fragment), std::string::npos) << n.error().text;
    }
  }

  auto yes = pool_->QueryBool(
      "select exists(select 1 from information_schema.schemata where schema_name = $1)",
      {"public"});
  ASSERT_TRUE(yes.ok()) << yes.error().text;
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*pool_->QueryBool("select false"));
  EXPECT_TRUE(pool_->QueryBool("select 1 where false").error().no_rows);
  EXPECT_FALSE(pool_->QueryBool("select null::boolean").error().no_rows);
  EXPECT_FALSE(pool_->QueryBool("select 'yes'").ok());
}

TEST_F(PgTest, ServerErrorsCarryLibpqText) {
  pg::Status status = pool_->Exec("selec 1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text.rfind("ERROR:  syntax error at or near \"selec\"", 0), 0) << status->text;
  EXPECT_NE(status->text.back(), '\n');

  auto lease = pool_->Acquire();
  auto rows = lease->Query("select * from no_such_table");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().text.rfind("ERROR:  relation \"no_such_table\" does not exist", 0), 0)
      << rows.error().text;
}

TEST_F(PgTest, BatchRunsEveryStatementAndReportsAnyFailure) {
  ASSERT_FALSE(
      pool_->Exec("create table t (a int); insert into t values (1), (2);\n"
                  "insert into t values (3); comment on table t is 'x; y'"));
  EXPECT_EQ(Count("select count(*) from t"), 3);

  // The failure of a middle statement is the result, and the batch as a whole is undone.
  pg::Status status = pool_->Exec("insert into t values (4); select 1/0; insert into t values (5)");
  ASSERT_TRUE(status);
  EXPECT_NE(status->text.find("division by zero"), std::string::npos) << status->text;
  EXPECT_EQ(Count("select count(*) from t"), 3);
  EXPECT_FALSE(pool_->Exec("select 1; select 2"));  // the connection is usable afterwards
}

TEST_F(PgTest, BatchNeverWaitsForCopyData) {
  ASSERT_FALSE(pool_->Exec("create table t (a int)"));
  pg::Status in = pool_->Exec("copy t from stdin");
  ASSERT_TRUE(in);
  EXPECT_NE(in->text.find("not supported"), std::string::npos) << in->text;
  EXPECT_FALSE(pool_->Exec("insert into t values (1); copy t to stdout"));
  EXPECT_EQ(Count("select count(*) from t"), 1);
}

TEST_F(PgTest, ServerNoticesStaySilent) {
  testing::internal::CaptureStderr();
  pg::Status status = pool_->Exec("do $$ begin raise notice 'hello from the server'; end $$");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(status);
  EXPECT_EQ(printed, "");
}

TEST_F(PgTest, TransactionEndsAsAskedAndCommitIsSeenElsewhere) {
  ASSERT_FALSE(pool_->Exec("create table t (a int)"));
  enum class End { kDestroy, kRollback, kCommit };
  struct Case {
    End end;
    std::int64_t rows_after;
  } cases[] = {{End::kDestroy, 0}, {End::kRollback, 0}, {End::kCommit, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    ASSERT_FALSE(pool_->Exec("truncate t"));
    {
      auto tx = pool_->Begin();
      ASSERT_TRUE(tx.ok()) << tx.error().text;
      ASSERT_FALSE(tx->ExecParams("insert into t values ($1)", {"7"}));
      EXPECT_EQ(tx->Query("select count(*) from t")->Text(0, 0), "1");
      EXPECT_EQ(Count("select count(*) from t"), 0) << "visible before its end";
      if (c.end == End::kRollback) {
        EXPECT_FALSE(tx->Rollback());
      } else if (c.end == End::kCommit) {
        EXPECT_FALSE(tx->Commit());
      }
      if (c.end != End::kDestroy) {
        EXPECT_TRUE(tx->Exec("select 1")) << "usable after its end";
        EXPECT_TRUE(tx->Commit());
      }
    }
    EXPECT_EQ(Count("select count(*) from t"), c.rows_after);
    EXPECT_EQ(support::OpenCount(*pool_), support::IdleCount(*pool_)) << "the connection went back";
  }
}

TEST_F(PgTest, CommitAfterAFailedStatementIsAnError) {
  ASSERT_FALSE(pool_->Exec("create table t (a int)"));
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_FALSE(tx->Exec("insert into t values (1)"));
  ASSERT_TRUE(tx->Exec("select 1/0"));
  pg::Status commit = tx->Commit();
  ASSERT_TRUE(commit);
  EXPECT_NE(commit->text.find("rolled back"), std::string::npos) << commit->text;
  EXPECT_EQ(Count("select count(*) from t"), 0);
}

TEST_F(PgTest, MovedTransactionRollsBackOnce) {
  ASSERT_FALSE(pool_->Exec("create table t (a int)"));
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.ok());
    pg::Transaction moved = std::move(*tx);
    ASSERT_FALSE(moved.Exec("insert into t values (1)"));
    EXPECT_TRUE(tx->Exec("select 1")) << "the moved-from transaction holds nothing";
  }
  EXPECT_EQ(Count("select count(*) from t"), 0);
}

TEST_F(PgTest, IdleLimitKeepsAtMostNAndClosesTheRest) {
  pool_->SetMaxIdleConns(2);
  {
    std::vector<pg::Lease> leases;
    for (int i = 0; i < 5; ++i) leases.push_back(pool_->Acquire().value());
    EXPECT_EQ(support::OpenCount(*pool_), 5);
    EXPECT_EQ(ServerSessions(5), 5);
  }
  EXPECT_EQ(support::IdleCount(*pool_), 2);
  EXPECT_EQ(support::OpenCount(*pool_), 2);
  EXPECT_EQ(ServerSessions(2), 2);

  pool_->SetMaxIdleConns(1);  // lowering the limit closes the surplus at once
  EXPECT_EQ(support::IdleCount(*pool_), 1);
  EXPECT_EQ(ServerSessions(1), 1);
  pool_->SetMaxIdleConns(0);
  EXPECT_EQ(support::OpenCount(*pool_), 0);
  EXPECT_EQ(ServerSessions(0), 0);
}

TEST_F(PgTest, UnfitConnectionsAreNotKept) {
  const char* spoilers[] = {
      "begin",                                          // left inside a transaction
      "begin; select 1/0",                              // left inside a failed transaction
      "select pg_terminate_backend(pg_backend_pid())",  // broken
  };
  for (const char* spoiler : spoilers) {
    SCOPED_TRACE(spoiler);
    {
      auto lease = pool_->Acquire();
      ASSERT_TRUE(lease.ok());
      lease->Exec(spoiler);
    }
    EXPECT_EQ(support::IdleCount(*pool_), 0);
    EXPECT_EQ(support::OpenCount(*pool_), 0);
    EXPECT_TRUE(pool_->QueryInt64("select 1").ok()) << "the next caller gets a fresh one";
  }
}

TEST_F(PgTest, OpenLimitMakesCallersWaitForAReturnedConnection) {
  pool_->SetMaxOpenConns(2);
  auto first = pool_->Acquire();
  auto second = pool_->Acquire();
  ASSERT_TRUE(first.ok() && second.ok());

  auto waiting = std::async(std::launch::async, [&] { return pool_->Acquire(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "a third was opened";
  EXPECT_EQ(support::OpenCount(*pool_), 2);

  { pg::Lease returned = std::move(*first); }
  auto third = Await(waiting);
  ASSERT_TRUE(third.ok()) << third.error().text;
  EXPECT_EQ(support::OpenCount(*pool_), 2);
}

TEST_F(PgTest, RaisingTheOpenLimitWakesWaiters) {
  pool_->SetMaxOpenConns(1);
  auto held = pool_->Acquire();
  auto waiting = std::async(std::launch::async, [&] { return pool_->Acquire(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  pool_->SetMaxOpenConns(2);
  EXPECT_TRUE(Await(waiting).ok());
}

TEST_F(PgTest, CloseFailsWaitersAndLaterLeases) {
  pool_->SetMaxOpenConns(1);
  auto held = pool_->Acquire();
  ASSERT_TRUE(held.ok());
  auto waiting = std::async(std::launch::async, [&] { return pool_->Acquire(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  pool_->Close();
  auto woken = Await(waiting);
  ASSERT_FALSE(woken.ok());
  EXPECT_EQ(woken.error().text, "the connection pool is closed");
  EXPECT_FALSE(pool_->Acquire().ok());
  EXPECT_TRUE(pool_->Ping());
  EXPECT_TRUE(pool_->Begin().error().text == "the connection pool is closed");

  // The lease still works until it ends; then its connection closes instead of idling.
  EXPECT_FALSE(held->Exec("select 1"));
  { pg::Lease ended = std::move(*held); }
  EXPECT_EQ(support::OpenCount(*pool_), 0);
  EXPECT_EQ(ServerSessions(0), 0);
}

TEST_F(PgTest, LeaseOutlivesItsPool) {
  auto lease = pool_->Acquire();
  ASSERT_TRUE(lease.ok());
  pool_.reset();
  EXPECT_FALSE(lease->Exec("select 1"));
}

TEST_F(PgTest, ManyThreadsShareTheLimitWithoutDeadlock) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  constexpr int kMaxOpen = 4;
  pool_->SetMaxIdleConns(2);
  pool_->SetMaxOpenConns(kMaxOpen);
  ASSERT_FALSE(pool_->Exec("create table hits (thread int, round int)"));

  std::atomic<int> in_use{0};
  std::atomic<int> most_in_use{0};
  std::atomic<int> failures{0};
  auto worker = [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      auto lease = pool_->Acquire();
      if (!lease) {
        ++failures;
        continue;
      }
      int now = ++in_use;
      for (int seen = most_in_use; now > seen && !most_in_use.compare_exchange_weak(seen, now);) {
      }
      if (lease->ExecParams("insert into hits values ($1, $2)",
                            {std::to_string(thread), std::to_string(round)})) {
        ++failures;
      }
      --in_use;
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < kThreads; ++t) done.push_back(std::async(std::launch::async, worker, t));
  for (auto& d : done) Await(d, 120s);

  EXPECT_EQ(failures, 0);
  EXPECT_LE(most_in_use, kMaxOpen);
  EXPECT_LE(support::OpenCount(*pool_), 2);
  EXPECT_EQ(support::OpenCount(*pool_), support::IdleCount(*pool_));
  EXPECT_EQ(Count("select count(distinct (thread, round)) from hits"), kThreads * kRounds);
}

}  // namespace
