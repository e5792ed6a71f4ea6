#include "models/db.hpp"

#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace models {

std::shared_ptr<pg::Pool> SharedDB;

namespace {

constexpr int kMaxIdleConns = 10;
constexpr int kMaxOpenConns = 100;

std::string UserPart(const config::Database& database) {
  if (database.Pass.empty()) return database.User;
  return database.User + ":" + database.Pass;
}

// The query: plain text unless the settings ask for TLS, with the authority's file as a path
// that does not depend on libpq's reading of "~".
std::string TlsQuery(const config::Database& database) {
  if (database.SslMode.empty()) return "sslmode=disable";
  std::string query = "sslmode=" + database.SslMode;
  if (!database.SslRootCert.empty()) {
    query += "&sslrootcert=" + utils::PercentEncode(utils::ParsePath(database.SslRootCert));
  }
  return query;
}

}  // namespace

std::string DatabaseUrl(const config::Database& database) {
  return "postgres://" + UserPart(database) + "@" + database.Host + "/" + database.DB + "?" +
         TlsQuery(database);
}

std::shared_ptr<pg::Pool> NewDB() {
  std::string url = DatabaseUrl(config::CurrentConfig.Database);

  // Open the pool and make sure the server answers before anyone relies on it.
  pg::Result<std::shared_ptr<pg::Pool>> opened = pg::Pool::Open(url);
  if (!opened) utils::Fatal(opened.error().text);
  std::shared_ptr<pg::Pool> pool = *opened;
  if (pg::Status failed = pool->Ping()) {
    pool->Close();
    utils::Fatal(failed->text);
  }

  // Publish it, limit it, and check it once more through the limited pool.
  SharedDB = pool;
  pool->SetMaxIdleConns(kMaxIdleConns);
  pool->SetMaxOpenConns(kMaxOpenConns);
  if (pg::Status failed = pool->Ping()) utils::Fatal(failed->text);
  return pool;
}

}  // namespace models
