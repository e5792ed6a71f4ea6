#pragma once

// Reading query results as text in database tests, so that expectations are plain strings.
// Header-only: it uses the project's pg client, which the tests that include it link.

#include <chrono>
#include <string>
#include <thread>

#include "pg/pg.hpp"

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

}  // namespace support
