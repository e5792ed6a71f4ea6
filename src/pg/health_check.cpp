// A bounded health check on a connection of its own, through libpq's non-blocking calls.

#include <libpq-fe.h>
#include <utility>

#include "pg/internal.hpp"
#include "pg/pg.hpp"

namespace pg {
namespace {

using bounded::Clock;

// Runs "select 1" on `conn` within `deadline`.
Status SelectOne(PGconn* conn, Clock::time_point deadline) {
  if (!PQsendQuery(conn, "select 1")) return bounded::ClientError(conn);
  Result<Rows> rows = bounded::AwaitResults(conn, deadline);
  if (!rows) return rows.error();
  return std::nullopt;
}

}  // namespace

HealthCheck::HealthCheck(std::string url) : url_(std::move(url)) {}

HealthCheck::~HealthCheck() { PQfinish(kept_); }

Status HealthCheck::Run(Clock::time_point deadline) {
  PGconn* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    conn = std::exchange(kept_, nullptr);
  }
  if (conn == nullptr) {
    Result<PGconn*> opened = bounded::Connect(url_, deadline);
    if (!opened) return opened.error();
    conn = *opened;
  }
  Status failed = SelectOne(conn, deadline);
  // Keep a connection that went well for the next check, unless another check kept its own.
  if (!failed && PQtransactionStatus(conn) == PQTRANS_IDLE) {
    std::lock_guard lock(mu_);
    if (kept_ == nullptr) conn = std::exchange(kept_, conn);
  }
  PQfinish(conn);
  return failed;
}

}  // namespace pg
