/*
 * Runs deployments of the embedded SQL scripts against real databases and checks what they log,
 * which tables they leave and which versions they record. The fixture's Deploy opens a pool,
 * captures stderr around cmd::Deploy and returns log and error, while check_ looks at the outcome
 * over connections of its own. The schema and the event store are two version lists with a version
 * table each, and a failure undoes the list it happens in. Further tests cover the advisory lock
 * that keeps deployments apart, and DBTool, which takes its database and store choice from
 * config::CurrentConfig.
 */
#include "modules/cmd/dbtool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "modules/cmd/deploy_lock.hpp"
#include "modules/config/config.hpp"
#include "support/pg_fixture.hpp"
#include "support/pg_rows.hpp"

namespace cmd {
namespace {

using testing::HasSubstr;

// The lines of a full schema run, without the version line before them, since that line differs
// with what the database already holds.
constexpr const char* kRunAll =
    "Run Version: 1, FileName: main.sql\n"
    "Run Version: 2, FileName: 20190106-1.sql\n"
    "Run Version: 3, FileName: 20190115-1.sql\n";

// Unlike kRunAll this includes the version line: -1 stands for a database that has no event store
// yet.
constexpr const char* kRunStore =
    "Event Store Schema Version is  -1\n"
    "Run Version: 1, FileName: store-1.sql\n";

// A list that cannot be read is recorded as a test failure and comes back empty, so the error
// value is not dereferenced.
std::vector<schema::VersionInfo> VersionsOf(const utils::Result<schema::DBVersion>& list) {
  EXPECT_TRUE(list) << list.error().text;
  return list ? list->Versions : std::vector<schema::VersionInfo>{};
}
std::vector<schema::VersionInfo> EmbeddedVersions() { return VersionsOf(schema::ReadVersions()); }
std::vector<schema::VersionInfo> StoreVersions() { return VersionsOf(schema::ReadStoreVersions()); }

// The tables in public, one a line.
constexpr const char* kPublicTables =
    "select relname from pg_class where relnamespace = 'public'::regnamespace and relkind = 'r' "
    "order by 1";

// What one deployment logged and how it ended.
struct Outcome {
  // Everything written to stderr during the run, compared as a whole, so an extra line fails a
  // test as much as a missing one.
  std::string log;
  // Holds a value when the run failed and is empty on success, hence the ASSERT_FALSE on runs that
  // should work.
  utils::Status error;
};

// Each test works on a database of its own; `check_` is a separate pool for looking at it, so
// that the settings the scripts make on the deployment's connection do not reach it.
class DeployTest : public testing::Test {
 protected:
  void SetUp() override { UseFreshDatabase(); }

  // Also called in the middle of a test that needs an empty database for each of its cases. db_
  // has to be set before OpenPool, which connects to the database it names.
  void UseFreshDatabase() {
    db_ = support::CreateDatabase();
    check_ = OpenPool();
  }

  std::shared_ptr<pg::Pool> OpenPool() {
    pg::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(support::PgUrl(db_));
    // Throws because the ASSERT macros return without a value and so cannot be used in a function
    // that returns one. GoogleTest reports the exception as a failure of the test.
    if (!pool) throw std::runtime_error(pool.error().text);
    return *pool;
  }

  // Deploys over a pool of its own, as DBTool does, and closes it afterwards.
  Outcome Deploy(const std::vector<schema::VersionInfo>& versions,
                 const ScriptReader& read_script = schema::ReadSchema,
                 const std::vector<schema::VersionInfo>& store_versions = {}) {
    std::shared_ptr<pg::Pool> pool = OpenPool();
    // The capture covers the deployment alone. GoogleTest allows one stderr capture at a time, so
    // this one must be ended before a test starts another.
    testing::internal::CaptureStderr();
    utils::Status error = cmd::Deploy(*pool, versions, read_script, store_versions);
    Outcome run{testing::internal::GetCapturedStderr(), error};
    pool->Close();
    return run;
  }

  std::string Query(const std::string& sql) { return support::RowsText(*check_, sql); }
  // For state that the server changes a moment later, such as a lock request or a closed
  // connection: it asks until the wanted text comes, and the caller compares what it got.
  std::string QueryUntil(const std::string& sql, const std::string& want) {
    return support::RowsTextOnceEqual(*check_, sql, want);
  }

  // The advisory locks on this database that are held (`granted`) or waited for.
  static std::string AdvisoryLocksSql(bool granted) {
    // pg_locks lists the locks of the whole server, so the count is narrowed to this database;
    // otherwise locks taken in other databases would be counted too.
    return std::string(
               "select count(*) from pg_locks where locktype = 'advisory' and database = "
               "(select oid from pg_database where datname = current_database()) and ") +
           (granted ? "granted" : "not granted");
  }

  // Runs `sql` and returns its error text, empty on success.
  std::string Exec(const std::string& sql) {
    // The error comes back as text, so a test can compare with "" for success or look for a
    // constraint's name in it.
    pg::Status error = check_->Exec(sql);
    return error ? error->text : "";
  }

  std::string db_;
  std::shared_ptr<pg::Pool> check_;
};

TEST_F(DeployTest, AppliesEveryVersionInOrderToADatabaseWithoutVersions) {
  Outcome run = Deploy(EmbeddedVersions());
  ASSERT_FALSE(run.error) << run.error->text;
  EXPECT_EQ(run.log, std::string("Database Schema Version is  -1\n") + kRunAll);

  // Each version row keeps the full text of its script. The added line break is the one that ends
  // a row in Query's result.
  std::string expected;
  for (const char* file : {"main.sql", "20190106-1.sql", "20190115-1.sql"}) {
    expected += *schema::ReadSchema(file) + "\n";
  }
  EXPECT_EQ(Query("select str from public.version_ctrl order by version"), expected);
  EXPECT_EQ(Query("select version from public.version_ctrl order by version"), "1\n2\n3\n");
  // now() stands still within a transaction, so one ctime for three rows shows that the versions
  // were recorded together.
  EXPECT_EQ(Query("select count(distinct ctime) from public.version_ctrl"), "1\n");
}

// Compares the catalogs with complete lists, so a column, constraint, index or extension that a
// script adds must be added here as well.
TEST_F(DeployTest, LeavesExactlyTheDesignedTablesKeysAndExtensions) {
  ASSERT_FALSE(Deploy(EmbeddedVersions()).error);
  // table, position, column, type, default, nullability
  EXPECT_EQ(Query(R"(
      select c.relname, a.attnum, a.attname, format_type(a.atttypid, a.atttypmod),
             coalesce(pg_get_expr(d.adbin, d.adrelid), '-'),
             case when a.attnotnull then 'not null' else 'null' end
      from pg_attribute a
      join pg_class c on c.oid = a.attrelid
      left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
      where c.relnamespace = 'public'::regnamespace and c.relkind = 'r' and a.attnum > 0
        and not a.attisdropped
      order by c.relname, a.attnum)"),
            "card_price|1|card|uuid|-|not null\n"
            "card_price|2|price_n|double precision|0|not null\n"
            "card_price|3|price_f|double precision|0|not null\n"
            "card_price|4|ctime|timestamp with time zone|CURRENT_TIMESTAMP|not null\n"
            "cards|1|id|uuid|uuid_generate_v4()|not null\n"
            "cards|2|name|character varying(1024)|''::character varying|not null\n"
            "cards|3|cmc|double precision|0|not null\n"
            "cards|4|mana_cost|character varying(64)|''::character varying|not null\n"
            "cards|5|text|character varying(2048)|''::character varying|not null\n"
            "cards|6|layout|character varying(32)|''::character varying|not null\n"
            "cards|7|image_url|character varying(1024)|''::character varying|not null\n"
            "cards|8|loyalty|character varying(32)|''::character varying|not null\n"
            "cards|9|type|character varying(128)|''::character varying|not null\n"
            "cards|10|number|character varying(32)|''::character varying|not null\n"
            "cards|11|power|character varying(32)|''::character varying|not null\n"
            "cards|12|toughness|character varying(32)|''::character varying|not null\n"
            "cards|13|set|character varying(32)|''::character varying|not null\n"
            "cards|14|names|text[]|'{}'::text[]|not null\n"
            "cards|15|colors|text[]|'{}'::text[]|not null\n"
            "cards|16|color_identity|text[]|'{}'::text[]|not null\n"
            "cards|17|types|text[]|'{}'::text[]|not null\n"
            "cards|18|supertypes|text[]|'{}'::text[]|not null\n"
            "cards|19|subtypes|text[]|'{}'::text[]|not null\n"
            "cards|20|tcgplayerid|integer|'-1'::integer|not null\n"
            "sets|1|code|character varying(32)|-|not null\n"
            "sets|2|name|character varying(128)|-|not null\n"
            "sets|3|release_date|date|-|null\n"
            "sets|4|tcgplayerid|integer|'-1'::integer|not null\n"
            "version_ctrl|1|version|integer|0|not null\n"
            "version_ctrl|2|str|character varying(4096)|''::character varying|not null\n"
            "version_ctrl|3|ctime|timestamp with time zone|now()|not null\n");
  // Every constraint and index: the three primary keys and the one cascading reference.
  EXPECT_EQ(Query(R"(
      select conrelid::regclass, conname, pg_get_constraintdef(oid) from pg_constraint
      where connamespace = 'public'::regnamespace order by 1, 2)"),
            "cards|cards_pk|PRIMARY KEY (id)\n"
            "sets|sets_pk|PRIMARY KEY (code)\n"
            "card_price|card_price_cards_id_fk|FOREIGN KEY (card) REFERENCES cards(id) ON "
            "DELETE CASCADE\n"
            "card_price|card_price_pk|PRIMARY KEY (card)\n");
  // A regclass sorts by its object id and not by its name, which is why card_price_pk comes after
  // sets_pk: the order is that of creation.
  EXPECT_EQ(Query("select indexrelid::regclass from pg_index where indrelid in (select oid "
                  "from pg_class where relnamespace = 'public'::regnamespace) order by 1"),
            "cards_pk\nsets_pk\ncard_price_pk\n");
  EXPECT_EQ(Query("select extname, extnamespace::regnamespace, obj_description(oid, "
                  "'pg_extension') from pg_extension order by 1"),
            "plpgsql|pg_catalog|PL/pgSQL procedural language\n"
            "uuid-ossp|public|generate universally unique identifiers (UUIDs)\n");
  EXPECT_EQ(Query("select obj_description('public'::regnamespace, 'pg_namespace')"),
            "standard public schema\n");
}

TEST_F(DeployTest, TablesFillDefaultsAndKeepTheirKeys) {
  ASSERT_FALSE(Deploy(EmbeddedVersions()).error);
  ASSERT_EQ(Exec("insert into public.cards (name) values ('Opt'), ('Shock')"), "");
  // The ten empty places between 0 and the first {} are the text columns from mana_cost to "set",
  // whose default is the empty string and not null.
  EXPECT_EQ(Query(R"(
      select name, cmc, mana_cost, "text", layout, image_url, loyalty, "type", "number", power,
             toughness, "set", names, colors, color_identity, types, supertypes, subtypes,
             tcgplayerid
      from public.cards where name = 'Opt')"),
            "Opt|0|||||||||||{}|{}|{}|{}|{}|{}|-1\n");
  // The ids must differ and be random UUIDs: the third group starts with the version digit 4, and
  // the fourth with 8, 9, a or b.
  EXPECT_EQ(Query("select count(distinct id), bool_and(id::text ~ "
                  "'^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$') "
                  "from public.cards"),
            "2|t\n");

  // The id is made by the database, so the card is looked up by name inside each statement.
  const std::string opt = "(select id from public.cards where name = 'Opt')";
  // A freshly made id belongs to no card, so the foreign key refuses the price.
  EXPECT_THAT(Exec("insert into public.card_price (card) values (public.uuid_generate_v4())"),
              HasSubstr("card_price_cards_id_fk"));
  ASSERT_EQ(Exec("insert into public.card_price (card) values (" + opt + ")"), "");
  EXPECT_EQ(Query("select price_n, price_f, ctime <= now() from public.card_price"), "0|0|t\n");
  // The card already has its price row, and the primary key allows one for each card.
  EXPECT_THAT(Exec("insert into public.card_price (card, price_n) values (" + opt + ", 1)"),
              HasSubstr("card_price_pk"));
  // Deleting the card takes its price along through the cascade, so the count goes from 1 to 0.
  ASSERT_EQ(Exec("delete from public.cards where name = 'Opt'"), "");
  EXPECT_EQ(Query("select count(*) from public.card_price"), "0\n");

  // The name has no default and may not be null, so leaving it out is an error that names the
  // column.
  EXPECT_THAT(Exec("insert into public.sets (code) values ('M19')"), HasSubstr("\"name\""));
  ASSERT_EQ(Exec("insert into public.sets (code, name) values ('M19', 'Core Set 2019')"), "");
  EXPECT_EQ(Query("select code, name, release_date, tcgplayerid from public.sets"),
            "M19|Core Set 2019|NULL|-1\n");
  EXPECT_THAT(Exec("insert into public.sets (code, name) values ('M19', 'Again')"),
              HasSubstr("sets_pk"));
}

TEST_F(DeployTest, DoesNothingMoreWhenNothingIsPending) {
  int reads = 0;
  // Counts how often a script is asked for, as reading one that is not needed would leave no trace
  // in the log.
  auto counting_reader = [&reads](std::string_view file) {
    ++reads;
    return schema::ReadSchema(file);
  };
  // An empty list: only the version line, and the database stays empty.
  Outcome empty = Deploy({}, counting_reader);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.log, "Database Schema Version is  -1\n");
  EXPECT_EQ(Query("select count(*) from pg_class where relnamespace = 'public'::regnamespace"),
            "0\n");

  ASSERT_FALSE(Deploy(EmbeddedVersions()).error);
  // xmin is the transaction that last wrote the row. It would change even if a row were rewritten
  // with the same values, which version and ctime alone might not show.
  const std::string recorded = Query("select version, ctime, xmin from public.version_ctrl");
  // The full deployment above used the plain reader, and the empty list asked for no script; the
  // count starts again for the run that matters.
  reads = 0;
  Outcome again = Deploy(EmbeddedVersions(), counting_reader);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.log, "Database Schema Version is  3\n");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(Query("select version, ctime, xmin from public.version_ctrl"), recorded);
}

TEST_F(DeployTest, AppliesOnlyTheVersionsAboveTheRecordedOne) {
  std::vector<schema::VersionInfo> all = EmbeddedVersions();
  // The first script alone leaves the database at version 1, as an older deployment would.
  ASSERT_FALSE(Deploy({all[0]}).error);
  Outcome run = Deploy(all);
  ASSERT_FALSE(run.error) << run.error->text;
  EXPECT_EQ(run.log,
            "Database Schema Version is  1\n"
            "Run Version: 2, FileName: 20190106-1.sql\n"
            "Run Version: 3, FileName: 20190115-1.sql\n");
  // Each row is compared with the ctime of version 1. Row 1 equals itself and gives t; rows 2 and
  // 3 were written by the second run and give f.
  EXPECT_EQ(Query(R"(
      select version, ctime = (select ctime from public.version_ctrl where version = 1)
      from public.version_ctrl order by version)"),
            "1|t\n2|f\n3|f\n");
  // The two new versions share one ctime, so they went in together in a single transaction.
  EXPECT_EQ(Query("select count(distinct ctime) from public.version_ctrl where version > 1"),
            "1\n");
}

TEST_F(DeployTest, TheEventStoreFollowsTheSchemaWithAVersionTableOfItsOwn) {
  // The schema alone, as without the store: none of the store's tables.
  ASSERT_FALSE(Deploy(EmbeddedVersions()).error);
  // The schema is deployed with the default empty store list, and none of the event tables may
  // appear.
  EXPECT_EQ(Query(kPublicTables), "card_price\ncards\nsets\nversion_ctrl\n");

  // Then with the store: its tables and its version, and version_ctrl keeps the schema's.
  Outcome run = Deploy(EmbeddedVersions(), schema::ReadSchema, StoreVersions());
  ASSERT_FALSE(run.error) << run.error->text;
  EXPECT_EQ(run.log, std::string("Database Schema Version is  3\n") + kRunStore);
  EXPECT_EQ(Query(kPublicTables),
            "card_price\ncards\nevent_keys\nevent_owners\nevent_queue\nevent_store_version\n"
            "sets\nversion_ctrl\n");
  EXPECT_EQ(Query("select version from public.version_ctrl order by version"), "1\n2\n3\n");
  // The server compares the stored text with the script and answers t or f. Dollar quotes let the
  // script's own quotes stand as they are, as long as it holds no $$ itself.
  EXPECT_EQ(Query("select version, str = $$" + *schema::ReadSchema("store-1.sql") +
                  "$$ from public.event_store_version"),
            "1|t\n");
  // One key per destination and event: a repeat is refused.
  const std::string key =
      "insert into public.event_keys (destination, event_id, received_at) values ('U1', "
      "'01H810YECXQQZ37VAXPF6H9E0', now())";
  ASSERT_EQ(Exec(key), "");
  // The same statement a second time breaks the primary key over destination and event id.
  EXPECT_THAT(Exec(key), HasSubstr("event_keys_pk"));

  // Again: the two version lines, nothing applied.
  Outcome again = Deploy(EmbeddedVersions(), schema::ReadSchema, StoreVersions());
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.log, "Database Schema Version is  3\nEvent Store Schema Version is  1\n");
}

TEST_F(DeployTest, AFailingStoreScriptLeavesTheSchemaItFollowsCommitted) {
  // The real store script comes first and the division by zero last, so the store's tables have
  // been created by the time the run fails and must be taken back.
  auto failing_store = [](std::string_view file) -> utils::Result<std::string> {
    if (file != "store-1.sql") return schema::ReadSchema(file);
    return *schema::ReadSchema(file) + "\nselect 1 / 0;";
  };
  Outcome run = Deploy(EmbeddedVersions(), failing_store, StoreVersions());
  ASSERT_TRUE(run.error);
  EXPECT_THAT(run.error->text, HasSubstr("division by zero"));
  EXPECT_EQ(run.log, std::string("Database Schema Version is  -1\n") + kRunAll + kRunStore);
  // No event table and no event_store_version remain, while the three schema versions recorded
  // before the store's turn stay.
  EXPECT_EQ(Query(kPublicTables), "card_price\ncards\nsets\nversion_ctrl\n");
  EXPECT_EQ(Query("select version from public.version_ctrl order by version"), "1\n2\n3\n");
  // The next deployment finds the schema there and applies the store alone.
  Outcome next = Deploy(EmbeddedVersions(), schema::ReadSchema, StoreVersions());
  ASSERT_FALSE(next.error) << next.error->text;
  EXPECT_EQ(next.log, std::string("Database Schema Version is  3\n") + kRunStore);
}

TEST_F(DeployTest, AVersionTableInAnotherSchemaIsNotSeen) {
  // Version 7 is above all three embedded versions, so if this table were taken for the real one,
  // nothing would be applied.
  ASSERT_EQ(Exec("create schema other; create table other.version_ctrl (version integer);"
                 "insert into other.version_ctrl values (7)"),
            "");
  Outcome run = Deploy(EmbeddedVersions());
  ASSERT_FALSE(run.error) << run.error->text;
  EXPECT_EQ(run.log, std::string("Database Schema Version is  -1\n") + kRunAll);
  EXPECT_EQ(Query("select version from public.version_ctrl order by version"), "1\n2\n3\n");
}

// A version table with no row is not the same as no table: it does not count as version -1, and
// the run ends with an error about null.
TEST_F(DeployTest, AnEmptyVersionTableFailsTheRunAndChangesNothing) {
  ASSERT_EQ(Exec("create table public.version_ctrl (version integer)"), "");
  Outcome run = Deploy(EmbeddedVersions());
  ASSERT_TRUE(run.error);
  EXPECT_THAT(run.error->text, HasSubstr("null"));
  // The failure comes before the version line is logged, so the log is empty.
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(Query("select relname from pg_class where relnamespace = 'public'::regnamespace"),
            "version_ctrl\n");
  EXPECT_EQ(Query("select count(*) from public.version_ctrl"), "0\n");
}

// Any failure in the last of three scripts: every run line is logged, and nothing of the
// first two remains, neither tables nor extension nor records.
TEST_F(DeployTest, AFailingThirdScriptLeavesTheDatabaseAsItWas) {
  struct Case {
    std::string what;
    std::string third_script;  // empty: the script cannot be read
    std::string error;
  };
  // Three points of failure: the reader finds no file, a statement fails after the script has made
  // a table, and the script itself succeeds but renames the table in which its version is then to
  // be recorded.
  const Case cases[] = {
      {"unreadable", "", "Asset schema/broken.sql not found"},
      {"failing statement", "create table public.extra (x int); select * from public.nothing;",
       "relation \"public.nothing\" does not exist"},
      {"unrecordable", "alter table public.version_ctrl rename to gone;",
       "relation \"public.version_ctrl\" does not exist"},
  };
  // The list keeps its version numbers and its first two files; the third file is replaced by a
  // name that the reader below answers for each case.
  std::vector<schema::VersionInfo> versions = EmbeddedVersions();
  versions[2].File = "broken.sql";
  for (const Case& c : cases) {
    UseFreshDatabase();
    auto reader = [&c](std::string_view file) -> utils::Result<std::string> {
      // With an empty script the name goes on to ReadSchema, which has no such asset and gives the
      // "not found" error of the first case.
      if (file == "broken.sql" && !c.third_script.empty()) return c.third_script;
      return schema::ReadSchema(file);
    };
    Outcome run = Deploy(versions, reader);
    ASSERT_TRUE(run.error) << c.what;
    EXPECT_THAT(run.error->text, HasSubstr(c.error)) << c.what;
    EXPECT_EQ(run.log,
              "Database Schema Version is  -1\n"
              "Run Version: 1, FileName: main.sql\n"
              "Run Version: 2, FileName: 20190106-1.sql\n"
              "Run Version: 3, FileName: broken.sql\n")
        << c.what;
    EXPECT_EQ(Query("select count(*) from pg_class where relnamespace = 'public'::regnamespace"),
              "0\n")
        << c.what;
    // plpgsql comes with every new database; uuid-ossp, which a full run leaves installed, must be
    // gone again.
    EXPECT_EQ(Query("select extname from pg_extension"), "plpgsql\n") << c.what;
  }
}

// The deployment lock: taken at once and without a word when free; against a holder in another
// session, one waiting line and then the lock once the holder lets go; released at its end.
TEST_F(DeployTest, TheLockWaitsForItsHolderAndIsReleasedAtItsEnd) {
  const std::string notice =
      "Waiting for another deployment of this database to end (advisory lock " +
      std::to_string(kDeployLockKey) + ")\n";
  const pg::Params key{std::to_string(kDeployLockKey)};
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "free");
    // An advisory lock taken this way belongs to the session, so the lease is kept to unlock on
    // the same connection. In the free case it is there but holds nothing.
    pg::Result<pg::Lease> holder = check_->Acquire();
    ASSERT_TRUE(holder) << holder.error().text;
    if (held) {
      ASSERT_FALSE(holder->ExecParams("select pg_advisory_lock($1)", key));
    }

    std::shared_ptr<pg::Pool> pool = OpenPool();
    testing::internal::CaptureStderr();
    // LockDeployments blocks while the lock is held, so it runs on a thread of its own and this
    // one stays free to release the holder.
    std::future<utils::Result<DeployLock>> waiter =
        std::async(std::launch::async, [&pool] { return LockDeployments(*pool); });
    if (held) {
      // Waits until the server shows one ungranted request. Releasing earlier could let the waiter
      // find the lock free, and then no waiting line would be logged.
      EXPECT_EQ(QueryUntil(AdvisoryLocksSql(false), "1\n"), "1\n");
      ASSERT_FALSE(holder->ExecParams("select pg_advisory_unlock($1)", key));
    }
    // Kept in an optional so that the lock can be ended at a chosen point before the end of the
    // scope. get() also waits for the thread, so the log is complete when it is read next.
    std::optional<utils::Result<DeployLock>> lock(waiter.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), held ? notice : "");
    ASSERT_TRUE(*lock) << lock->error().text;
    // By now the holder has let go or had nothing, so the one granted lock is the waiter's.
    EXPECT_EQ(Query(AdvisoryLocksSql(true)), "1\n");

    // Destroying the DeployLock is what releases it; the count falls to 0 while the pool is still
    // open.
    lock.reset();
    EXPECT_EQ(Query(AdvisoryLocksSql(true)), "0\n");
    pool->Close();
  }
}

// A holder that never lets go: the wait ends at its limit with a text that names the holder's
// process and application, and the waiter holds nothing afterwards.
TEST_F(DeployTest, TheLockGivesUpAtItsLimitAndNamesTheHolder) {
  pg::Result<pg::Lease> holder = check_->Acquire();
  ASSERT_TRUE(holder) << holder.error().text;
  // Set on the holder's own session, since the error text is expected to show the application name
  // of the process that has the lock.
  ASSERT_FALSE(holder->Exec("set application_name = 'stuck deployer'"));
  ASSERT_FALSE(holder->ExecParams("select pg_advisory_lock($1)", {std::to_string(kDeployLockKey)}));
  // Asked over the same lease, so it is the process id of the session that holds the lock.
  pg::Result<pg::Rows> pid = holder->Query("select pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().text;

  std::shared_ptr<pg::Pool> pool = OpenPool();
  testing::internal::CaptureStderr();
  // A limit of 300 ms keeps the test short. The holder's lease lives to the end of the test, so
  // the wait can end just by its limit.
  utils::Result<DeployLock> lock = LockDeployments(*pool, std::chrono::milliseconds(300));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lock);
  // The lock's key is written out as a number here, so a changed kDeployLockKey fails this test
  // instead of passing unseen.
  EXPECT_EQ(lock.error().text,
            "Gave up after 300 ms waiting for another deployment of this database to end: "
            "advisory lock 27973166632693620 is held by process " +
                std::string(pid->Text(0, 0)) + " (application \"stuck deployer\")");
  // The request that gave up must not stay queued on the server, where it could still be granted
  // once the holder lets go.
  EXPECT_EQ(Query(AdvisoryLocksSql(false)), "0\n");
  pool->Close();
}

// DBTool itself, over the configured database: it deploys the embedded schema and closes its
// pool; a failure ends the process through the fatal path.
class DBToolTest : public DeployTest {
 protected:
  void SetUp() override {
    // The base must run first, because it creates the database whose name goes into the
    // configuration below.
    DeployTest::SetUp();
    const support::PgServer& server = support::Pg();
    config::CurrentConfig.Database = {server.host + ":" + std::to_string(server.port), server.port,
                                      server.user, server.pass, db_};
  }

  // Connections to the database other than the one asking, once they have gone (at most 30 s).
  std::string OtherConnections() {
    // A server process can outlive its client's disconnect for a moment, so the count is asked
    // until it is 0. It leaves out the asking connection alone, so check_ must have no second one
    // open.
    return QueryUntil(
        "select count(*) from pg_stat_activity where datname = current_database() and pid <> "
        "pg_backend_pid()",
        "0\n");
  }
};

TEST_F(DBToolTest, DeploysTheEmbeddedSchemaAndClosesItsPool) {
  testing::internal::CaptureStderr();
  DBTool();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, std::string("Database Schema Version is  -1\n") + kRunAll);
  EXPECT_EQ(Query("select version from public.version_ctrl order by version"), "1\n2\n3\n");
  // check_ is a different pool, so any connection still counted here would be one that DBTool left
  // open.
  EXPECT_EQ(OtherConnections(), "0\n");
}

TEST_F(DBToolTest, DeploysTheEventStoreOnlyWithEventsStoreDatabase) {
  // With "memory" the log has to end after the schema's lines, without even a version line for the
  // store.
  config::CurrentConfig.Events = {"memory", 0, 0};
  testing::internal::CaptureStderr();
  DBTool();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("Database Schema Version is  -1\n") + kRunAll);
  // The second run finds the schema at version 3 and adds the store, so switching an existing
  // database over needs no other step.
  config::CurrentConfig.Events = {"database", 0, 0};
  testing::internal::CaptureStderr();
  DBTool();
  // CurrentConfig is shared by the whole process, so the store setting is taken back before later
  // tests run.
  config::CurrentConfig.Events = {};
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("Database Schema Version is  3\n") + kRunStore);
  EXPECT_EQ(Query("select version from public.event_store_version"), "1\n");
}

TEST_F(DBToolTest, EndsTheProcessWhenTheRunFails) {
  // In this style the child process starts the test program anew and runs this test from its
  // beginning, SetUp included, up to the EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty version table makes the deployment fail in a known way, with an error that contains
  // "null".
  ASSERT_EQ(Exec("create table public.version_ctrl (version integer)"), "");
  // Both must hold: the process ends with exit code 1, and its stderr contains the error's text.
  EXPECT_EXIT(DBTool(), testing::ExitedWithCode(1), "null");
  EXPECT_EQ(Query("select relname from pg_class where relnamespace = 'public'::regnamespace"),
            "version_ctrl\n");
}

}  // namespace
}  // namespace cmd
