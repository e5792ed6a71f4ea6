#pragma once

// Reading query results as text in database tests, so that expectations are plain strings.
// Header-only: it uses the project's pg client, which the tests that include it link.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pg/pg.hpp"
#include "support/pg_fixture.hpp"

namespace support {

/// The rows of `sql` run on a connection of `pool`: one line each, fields joined by '|', null as
/// "NULL"; a failure as "<its text>".
inline std::string RowsText(pg::Pool& pool, const std::string& sql) {
  pg::Result<pg::Lease> lease = pool.Acquire();
  if (!lease) return "<" + lease.error().text + ">";
  pg::Result<pg::Rows> rows = lease->Query(sql);
  if (!rows) return "<" + rows.error().text + ">";
  std::string out;
  for (int r = 0; r < rows->Count(); ++r) {
    for (int c = 0; c < rows->Columns(); ++c) {
      out += (c ? "|" : "");
      out += rows->IsNull(r, c) ? "NULL" : std::string(rows->Text(r, c));
    }
    out += "\n";
  }
  return out;
}

/// RowsText of `sql`, asked again every 20 ms until it reads `want` or `timeout` has passed;
/// the last rows read. For waiting on what another process does to the database.
inline std::string RowsTextOnceEqual(pg::Pool& pool, const std::string& sql,
                                     const std::string& want,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string rows = RowsText(pool, sql);
  while (rows != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rows = RowsText(pool, sql);
  }
  return rows;
}

/// A fresh database of its own (CreateDatabase) with a pool for looking at it, closed at the end.
/// Throws std::runtime_error when the pool cannot be opened, which fails the calling test.
class FreshDatabase {
 public:
  FreshDatabase() : name_(CreateDatabase()) {
    pg::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(PgUrl(name_));
    if (!pool) throw std::runtime_error(pool.error().text);
    pool_ = *pool;
  }
  ~FreshDatabase() { pool_->Close(); }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& Name() const { return name_; }
  pg::Pool& Pool() { return *pool_; }
  /// RowsText of `sql` on this database.
  std::string Query(const std::string& sql) { return RowsText(*pool_, sql); }
  /// RowsTextOnceEqual of `sql` on this database.
  std::string QueryUntil(const std::string& sql, const std::string& want) {
    return RowsTextOnceEqual(*pool_, sql, want);
  }

 private:
  std::string name_;
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace support
