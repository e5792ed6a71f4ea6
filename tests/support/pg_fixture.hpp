#pragma once

// The PostgreSQL server that every database test uses.
//
// scripts/test starts one throwaway cluster for the whole run and exports CARDBOT_PG_HOST,
// CARDBOT_PG_PORT, CARDBOT_PG_USER, CARDBOT_PG_PASS, CARDBOT_PG_DB and CARDBOT_PG_SOCKET_DIR.
// A test binary run by hand without them starts a cluster of its own (scripts/pg-cluster in a
// temporary directory) on first use, exports the same variables for its child processes, and
// stops and removes the cluster when the process ends in any way (a watchdog process sees it
// go; SIGINT and SIGTERM wait for the clean-up).
//
// Typical use:
//   std::string db = support::CreateDatabase();
//   auto pool = pg::Pool::Open(support::PgUrl(db));
//
// PgTls() is a second server, with TLS on, for the tests of TLS to the database: scripts/test
// starts it with `scripts/pg-cluster start --tls` and names its env file in CARDBOT_PG_TLS_ENV;
// without that variable the process starts one of its own on first use, in the same way.
//
// Failures to reach the server throw std::runtime_error, which fails the calling test.

#include <string>

namespace support {

/// Where the test server listens and how to log in. The role is a superuser.
struct PgServer {
  std::string host;  // 127.0.0.1
  int port = 0;
  std::string user;
  std::string pass;
  std::string db;          // a database the role owns, for administrative connections
  std::string socket_dir;  // the server's unix socket directory
  std::string ca_file;     // PgTls(): the authority that signed its certificate; else empty
};

/// The server of this test process; starts one on first use when the environment names none.
const PgServer& Pg();

/// The server with TLS on (plain connections work too): its certificate names `localhost` alone
/// (not 127.0.0.1, where it listens) and is signed by the authority in `ca_file`.
const PgServer& PgTls();

/// Makes a fresh, empty database with a name unique to this call, from template0, owned by
/// the role, and returns its name. It is dropped when the process ends normally.
std::string CreateDatabase();

/// CreateDatabase on the server of PgTls().
std::string CreateTlsDatabase();

/// "postgres://user:pass@127.0.0.1:port/DB?sslmode=disable" for the database `db`.
std::string PgUrl(const std::string& db);

/// The text of a cardbot config.yml that serves HTTP on `http_port`, reaches the database `db`
/// with host "127.0.0.1:PORT" and the role's credentials, and checks webhooks with
/// `line_secret`.
std::string PgConfigYaml(const std::string& db, int http_port, const std::string& line_secret);

/// A loopback TCP port on which nothing listens (it was free a moment ago), for refused
/// connections.
int ClosedPort();

}  // namespace support
