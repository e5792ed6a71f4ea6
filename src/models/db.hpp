#pragma once

// The service's connection to its PostgreSQL server.

#include <memory>
#include <string>

#include "modules/config/config.hpp"
#include "pg/pg.hpp"

namespace models {

/// The pool that NewDB opened last; replaced by every call of NewDB, never closed by it.
extern std::shared_ptr<pg::Pool> SharedDB;

/// The connection URL for the `database` settings: "postgres://USER[:PASS]@HOST/DB?sslmode=disable"
/// with every value as it stands (nothing escaped, trimmed or checked); ":PASS" only when the
/// password is not empty. Port is not part of it: a port goes into Host as host:port. With an
/// SslMode the query is "sslmode=MODE" instead, and "&sslrootcert=FILE" with a SslRootCert
/// (made absolute by utils::ParsePath, then percent-encoded, which libpq decodes).
std::string DatabaseUrl(const config::Database& database);

/// Opens a pool on the server that config::CurrentConfig names, verifies that it answers, sets
/// its limits (10 idle, 100 open connections), stores it in SharedDB and returns it. Any
/// failure ends the process through the fatal path with the client's error text.
std::shared_ptr<pg::Pool> NewDB();

}  // namespace models
