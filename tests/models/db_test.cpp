/*
 * Checks how database settings become a working connection pool. The first tests compare the URL
 * text that models::DatabaseUrl builds from a config::Database. The rest store settings in the
 * global config::CurrentConfig and call models::NewDB, which connects to a live test server and
 * publishes the pool in models::SharedDB. CurrentConfig therefore has to be filled before NewDB
 * runs, and the fixtures close and clear SharedDB afterwards. Where a connection must fail, NewDB
 * ends the process, so EXPECT_EXIT runs it in a child process and matches the status and the error
 * output, leaving this process's globals untouched.
 */
#include "models/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <future>
#include <random>

#include "support/pg_fixture.hpp"
#include "support/pg_rows.hpp"
#include "support/pool_counts.hpp"
#include "support/process.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace {

using testing::HasSubstr;

config::Database Settings(std::string host, std::string user, std::string pass, std::string db) {
  config::Database database;
  database.Host = std::move(host);
  database.User = std::move(user);
  database.Pass = std::move(pass);
  database.DB = std::move(db);
  return database;
}

TEST(DatabaseUrl, PutsEveryValueInUnchanged) {
  // An empty password drops its colon, while an empty user with a password keeps it (":pw@"). With
  // everything empty the "@" and "/" still stand, and the last case shows that spaces and reserved
  // characters are not escaped.
  struct Case {
    config::Database database;
    const char* url;
  } cases[] = {
      {Settings("db.local", "bot", "", "cards"), "postgres://bot@db.local/cards?sslmode=disable"},
      {Settings("db.local", "bot", "pw", "cards"),
       "postgres://bot:pw@db.local/cards?sslmode=disable"},
      {Settings("db.local", "", "pw", "cards"), "postgres://:pw@db.local/cards?sslmode=disable"},
      {Settings("10.0.0.2:6543", "bot", "", "cards"),
       "postgres://bot@10.0.0.2:6543/cards?sslmode=disable"},
      {Settings("", "", "", ""), "postgres://@/?sslmode=disable"},
      {Settings(" h ", "a b", "p@ss/w:rd%41?#", "x y"),
       "postgres://a b:p@ss/w:rd%41?#@ h /x y?sslmode=disable"},
  };
  for (const Case& c : cases) EXPECT_EQ(models::DatabaseUrl(c.database), c.url);

  // The Port field does not reach the URL: with Port 6543 and host "h" the result still has plain
  // "h". Only a port inside Host counts.
  config::Database with_port = Settings("h", "u", "", "d");
  with_port.Port = 6543;
  EXPECT_EQ(models::DatabaseUrl(with_port), "postgres://u@h/d?sslmode=disable");
}

// Without a mode the query is the plain one above; with one it carries the mode and the
// authority's file, made absolute and percent-encoded, so that libpq reads it back whole.
TEST(DatabaseUrl, CarriesTheTlsModeAndTheAuthoritysFile) {
  // Fixes what "~" stands for in the cases below: "~/certs/../ca.pem" becomes /home/bot/ca.pem
  // once the ".." has removed "certs", and each slash is then written as %2F.
  support::ScopedEnv home("HOME", "/home/bot");
  // The query is a std::string because the relative "ca.pem" case depends on the working directory
  // and is computed at run time. Encoding keeps a path in one piece: a bare "&" would end the
  // value and start another parameter. It goes byte by byte, so the two bytes C3 A9 become %C3%A9.
  struct Case {
    const char* mode;
    const char* root_cert;
    std::string query;
  } cases[] = {
      {"disable", "", "sslmode=disable"},
      {"require", "", "sslmode=require"},
      {"verify-ca", "/etc/ssl/db.pem", "sslmode=verify-ca&sslrootcert=%2Fetc%2Fssl%2Fdb.pem"},
      {"verify-full", "/etc/ssl/a b&c=d#e%f?+.pem",
       "sslmode=verify-full&sslrootcert=%2Fetc%2Fssl%2Fa%20b%26c%3Dd%23e%25f%3F%2B.pem"},
      {"verify-full", "~/certs/../ca.pem", "sslmode=verify-full&sslrootcert=%2Fhome%2Fbot%2Fca.pem"},
      {"verify-full", "ca.pem",
       "sslmode=verify-full&sslrootcert=" + utils::PercentEncode(utils::WorkingDir() + "/ca.pem")},
      {"require", "/\xc3\xa9.pem", "sslmode=require&sslrootcert=%2F%C3%A9.pem"},
  };
  for (const Case& c : cases) {
    config::Database database = Settings("db.example.com:5432", "bot", "pw", "cards");
    database.SslMode = c.mode;
    database.SslRootCert = c.root_cert;
    EXPECT_EQ(models::DatabaseUrl(database),
              "postgres://bot:pw@db.example.com:5432/cards?" + c.query);
  }
}

// The test server's settings as a config file would give them, with the port inside Host.
config::Database ServerSettings(const std::string& db) {
  const support::PgServer& server = support::Pg();
  return Settings(server.host + ":" + std::to_string(server.port), server.user, server.pass, db);
}

class NewDBTest : public ::testing::Test {
 protected:
  // The whole configuration is reset first, so that nothing set by an earlier test carries over
  // into this one.
  void SetUp() override {
    config::CurrentConfig = {};
    config::CurrentConfig.Database = ServerSettings(db_);
  }
  // SharedDB is still null after a test whose NewDB calls all ran in EXPECT_EXIT children, hence
  // the check. Only the last published pool can be reached from here, so a test that opens several
  // closes the others itself.
  void TearDown() override {
    if (models::SharedDB) models::SharedDB->Close();
    models::SharedDB.reset();
  }

  // Runs when the fixture is constructed, before SetUp, which already needs the name; each test
  // makes its own call.
  std::string db_ = support::CreateDatabase();
};

TEST_F(NewDBTest, OpensAVerifiedLimitedPoolAndPublishesIt) {
  std::shared_ptr<pg::Pool> pool = models::NewDB();
  ASSERT_TRUE(pool);
  EXPECT_EQ(models::SharedDB, pool);
  EXPECT_EQ(*pool->QueryBool("select current_database() = $1", {db_}), true);

  // 100 connections at most at a time, 10 of them kept when they come back.
  std::vector<pg::Lease> leases;
  // The leases are kept in the vector because dropping one gives its connection back. After the
  // loop all 100 are in use.
  for (int i = 0; i < 100; ++i) {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().text;
    leases.push_back(std::move(lease).value());
  }
  // The 101st Acquire blocks, so it runs on a thread of its own. Still pending after 200 ms, it
  // can finish only when pop_back returns a lease: 99 held plus this one make 100 again.
  auto waiting = std::async(std::launch::async, [&] { return pool->Acquire(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  leases.pop_back();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok());
  // The lease from waiting.get() was a temporary and has already gone back; this returns the other
  // 99. Equal idle and open counts of 10 show that the surplus connections were closed, not just
  // set aside.
  leases.clear();
  EXPECT_EQ(support::IdleCount(*pool), 10);
  EXPECT_EQ(support::OpenCount(*pool), 10);
}

// The fixture's config.yml text, as the service would load it, reaches the same database.
TEST_F(NewDBTest, FixtureConfigTextConnects) {
  // The quote, backslash, colon with a space, and hash all mean something in YAML, so the secret
  // comes back equal only if the fixture's text quotes it properly.
  const std::string secret = "s\"e\\c: #ret";
  config::CurrentConfig = {};
  ASSERT_FALSE(
      config::DecodeConfig(support::PgConfigYaml(db_, 8080, secret), config::CurrentConfig));
  EXPECT_EQ(config::CurrentConfig.Port, 8080);
  EXPECT_EQ(config::CurrentConfig.Line.Secret, secret);
  // The port is expected twice: inside Host, from where it reaches the URL, and in the Port field.
  config::Database expected = ServerSettings(db_);
  expected.Port = support::Pg().port;
  EXPECT_EQ(config::CurrentConfig.Database, expected);
  EXPECT_EQ(*models::NewDB()->QueryBool("select current_database() = $1", {db_}), true);
}

TEST_F(NewDBTest, SecondCallOpensAnIndependentPool) {
  std::shared_ptr<pg::Pool> first = models::NewDB();
  std::shared_ptr<pg::Pool> second = models::NewDB();
  EXPECT_NE(first, second);
  EXPECT_EQ(models::SharedDB, second);
  EXPECT_TRUE(first->Acquire().ok()) << "the first stays open";
  // Closing the first pool must leave the second usable; Ping yields a value that tests false when
  // there is no error. TearDown would not reach the first pool, as SharedDB now holds the second.
  first->Close();
  EXPECT_FALSE(second->Ping());
}

TEST_F(NewDBTest, ServerDownEndsTheProcessWithTheClientsText) {
  config::CurrentConfig.Database.Host = "127.0.0.1:" + std::to_string(support::ClosedPort());
  std::string url = models::DatabaseUrl(config::CurrentConfig.Database);
  // The expected text comes from libpq itself, given the same URL, so the test does not depend on
  // its exact wording. It is copied before PQfinish, which frees the message and is required even
  // after a failed connection.
  PGconn* conn = PQconnectdb(url.c_str());
  std::string text = PQerrorMessage(conn);  // libpq's own wording, with its final line break
  PQfinish(conn);
  ASSERT_THAT(text, HasSubstr("Connection refused"));
  EXPECT_EXIT(models::NewDB(), testing::ExitedWithCode(1), testing::Eq(text));
}

TEST_F(NewDBTest, OtherFailuresEndTheProcessToo) {
  // Each function spoils one field of otherwise working settings, so the failure can only come
  // from that field. The loop restores the settings before each case.
  struct Case {
    const char* name;
    void (*spoil)(config::Database&);
    const char* fragment;
  } cases[] = {
      {"unknown database", [](config::Database& d) { d.DB = "no_such_db"; },
       "database \"no_such_db\" does not exist"},
      {"wrong password", [](config::Database& d) { d.Pass = "wrong"; },
       "password authentication failed"},
      {"unreadable URL", [](config::Database& d) { d.Host = "127.0.0.1:notaport"; },
       "invalid integer value \"notaport\""},
      {"host that cannot be resolved", [](config::Database& d) { d.Host = "no-such-host.invalid"; },
       "could not translate host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::CurrentConfig.Database = ServerSettings(db_);
    c.spoil(config::CurrentConfig.Database);
    EXPECT_EXIT(models::NewDB(), testing::ExitedWithCode(1), HasSubstr(c.fragment));
  }
}

// A password with characters that mean something in a URL goes into it as it is; libpq then
// reads the URL by its own rules, and the login succeeds or fails accordingly.
TEST_F(NewDBTest, PasswordsWithUrlCharactersGoInUnchanged) {
  // Libpq looks for the first "@" or "/" after the scheme. With "pa@ss" the password ends at "pa"
  // and the host starts with "ss@". With "pa/ss" the slash comes first, so there are no
  // credentials at all: the role name is read as the host and "pa" as its port.
  struct Case {
    const char* password;
    const char* failure;  // nullptr: the login succeeds
  } cases[] = {
      {"pa:ss?x#y", nullptr},  // ':' after the first one, '?' and '#' are password text
      {"pa@ss", "could not translate host name \"ss@127.0.0.1\""},  // the first '@' ends it
      {"pa/ss", "invalid integer value \"pa\" for connection option \"port\""},
      {"p%41ss", "password authentication failed"},  // decoded to "pAss"
      {"pa%zz", "invalid percent-encoded token"},
  };
  auto admin_pool = *pg::Pool::Open(support::PgUrl(support::Pg().db));
  auto admin = std::move(admin_pool->Acquire()).value();  // one session for the setting below
  std::string role =
      "newdb_" + std::to_string(getpid()) + "_" + std::to_string(std::random_device{}());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // CREATE ROLE takes no parameters, so the password travels as $1 into a session setting, which
    // the DO block reads back and format quotes with %L. The final false makes the setting outlast
    // its transaction; both statements must use this same session.
    ASSERT_FALSE(admin.ExecParams("select set_config('cardbot.pw', $1, false)", {c.password}));
    ASSERT_FALSE(admin.Exec("drop role if exists " + role +
                            "; do $$ begin execute format("
                            "'create role " +
                            role +
                            " login password %L', "
                            "current_setting('cardbot.pw')); end $$"));
    config::CurrentConfig.Database = ServerSettings(db_);
    config::CurrentConfig.Database.User = role;
    config::CurrentConfig.Database.Pass = c.password;
    if (c.failure == nullptr) {
      EXPECT_EQ(*models::NewDB()->QueryBool("select current_user = $1", {role}), true);
      models::SharedDB->Close();
    } else {
      EXPECT_EXIT(models::NewDB(), testing::ExitedWithCode(1), HasSubstr(c.failure));
    }
  }
  EXPECT_FALSE(admin.Exec("drop role if exists " + role));
}

// TLS to the database, against the test server with TLS on, whose certificate names localhost
// alone. Each mode reaches the server as it promises, or ends the process with libpq's reason.
class NewDBOverTlsTest : public ::testing::Test {
 protected:
  // There is no SetUp here: the tests try several settings each, so they reset CurrentConfig
  // inside their loops.
  void TearDown() override {
    if (models::SharedDB) models::SharedDB->Close();
    models::SharedDB.reset();
  }

  // The TLS server's settings under the host name `host`.
  static config::Database TlsSettings(const std::string& host, const char* mode,
                                      std::string root_cert) {
    const support::PgServer& server = support::PgTls();
    config::Database database =
        Settings(host + ":" + std::to_string(server.port), server.user, server.pass, server.db);
    database.SslMode = mode;
    database.SslRootCert = std::move(root_cert);
    return database;
  }

  // A self-signed authority of its own, which signed nothing the server holds.
  std::string OtherAuthority() {
    // The -nodes option leaves the key unencrypted, so openssl asks for no passphrase. The status
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    support::ProcessResult made = support::RunProcess(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-days", "1", "-subj", "/CN=another authority", "-keyout",
                             dir_.Path() + "/other-key.pem", "-out", dir_.Path() + "/other.pem"});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    return dir_.Path() + "/other.pem";
  }

  // Holds the generated key and certificate; as a fixture member it outlives the NewDB calls that
  // read them.
  support::TempDir dir_;
};

TEST_F(NewDBOverTlsTest, EachModeConnectsAsItPromises) {
  const std::string ca = support::PgTls().ca_file;
  struct Case {
    const char* what;
    config::Database database;
    const char* tls;  // pg_stat_ssl's verdict on the pool's connection
  } cases[] = {
      {"verify-full, the certificate's name", TlsSettings("localhost", "verify-full", ca), "t"},
      {"verify-ca, any name", TlsSettings("127.0.0.1", "verify-ca", ca), "t"},
      {"require, nothing checked", TlsSettings("127.0.0.1", "require", ""), "t"},
      {"disable", TlsSettings("127.0.0.1", "disable", ""), "f"},
      {"no mode: plain text, as without TLS", TlsSettings("127.0.0.1", "", ""), "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config::CurrentConfig = {};
    config::CurrentConfig.Database = c.database;
    std::shared_ptr<pg::Pool> pool = models::NewDB();
    // Filtering by pg_backend_pid() picks the row of the very connection that runs the query, so
    // the answer is the server's own view of this session.
    EXPECT_EQ(support::RowsText(*pool, "select ssl from pg_stat_ssl where pid = pg_backend_pid()"),
              std::string(c.tls) + "\n");
    pool->Close();
  }
}

TEST_F(NewDBOverTlsTest, AFailedCheckEndsTheProcessWithLibpqsReason) {
  const std::string ca = support::PgTls().ca_file;
  // This is the other test server, which offers no TLS: "require" must fail there instead of
  // falling back to plain text.
  config::Database plain_server = ServerSettings(support::Pg().db);
  plain_server.SslMode = "require";
  // Each case has one thing wrong. The authority cases use "localhost", which matches the
  // certificate, so the name cannot be the cause of the failure.
  struct Case {
    const char* what;
    config::Database database;
    std::string reason;
  } cases[] = {
      {"verify-full, another name", TlsSettings("127.0.0.1", "verify-full", ca),
       "server certificate for \"localhost\" (and 1 other name) does not match host name "
       "\"127.0.0.1\""},
      {"verify-ca, another authority", TlsSettings("localhost", "verify-ca", OtherAuthority()),
       "certificate verify failed"},
      {"verify-full, no authority's file",
       TlsSettings("localhost", "verify-full", "/nonexistent/ca.pem"),
       "root certificate file \"/nonexistent/ca.pem\" does not exist"},
      {"require, a server without TLS", plain_server,
       "server does not support SSL, but SSL was required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config::CurrentConfig = {};
    config::CurrentConfig.Database = c.database;
    EXPECT_EXIT(models::NewDB(), testing::ExitedWithCode(1), HasSubstr(c.reason));
  }
}

}  // namespace
