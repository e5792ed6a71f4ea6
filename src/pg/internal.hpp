#pragma once

// Helpers shared by the pg sources; not part of the client's interface.

#include <string>
#include <string_view>

namespace pg {

/// libpq's message text without the line break(s) it ends with; empty for null.
inline std::string TrimmedText(const char* message) {
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace pg

#include <libpq-fe.h>

#include <chrono>

#include "pg/pg.hpp"

namespace pg {

/// What Rows holds: one PGresult.
struct Rows::Impl {
  explicit Impl(PGresult* r) : result(r) {}
  ~Impl() { PQclear(result); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  PGresult* result;
};

}  // namespace pg

namespace pg::bounded {

using Clock = std::chrono::steady_clock;

/// The error of a call that gave up at its deadline.
Error DeadlineError();
/// libpq's last error on `conn`.
Error ClientError(pg_conn* conn);
/// Logs in on a new, non-blocking connection without waiting past `deadline`.
Result<pg_conn*> Connect(const std::string& url, Clock::time_point deadline);
/// After a statement was sent on the non-blocking `conn`: flushes it and waits for its results,
/// up to `deadline`; the last result, or the first error.
Result<Rows> AwaitResults(pg_conn* conn, Clock::time_point deadline);

}  // namespace pg::bounded
