// A bounded health check on a connection of its own, through libpq's non-blocking calls.

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <utility>

#include "pg/internal.hpp"
#include "pg/pg.hpp"

namespace pg {
namespace {

using Clock = std::chrono::steady_clock;

Error DeadlineError() { return Error{"no answer before the deadline", false, true}; }

Error ClientError(PGconn* conn) { return Error{TrimmedText(PQerrorMessage(conn))}; }

// Waits until the connection's socket is ready for `events`; false once `deadline` passes.
bool AwaitSocket(PGconn* conn, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{PQsocket(conn), events, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Logs in on a new connection, without blocking past `deadline`.
Result<PGconn*> Connect(const std::string& url, Clock::time_point deadline) {
  PGconn* conn = PQconnectStart(url.c_str());
  if (conn == nullptr) return Error{"out of memory"};
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (PQstatus(conn) == CONNECTION_BAD || state == PGRES_POLLING_FAILED) {
      Error error = ClientError(conn);
      PQfinish(conn);
      return error;
    }
    if (state == PGRES_POLLING_OK) break;
    if (!AwaitSocket(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      PQfinish(conn);
      return DeadlineError();
    }
    state = PQconnectPoll(conn);
  }
  PQsetnonblocking(conn, 1);
  return conn;
}

// Runs "select 1" on `conn` within `deadline`.
Status SelectOne(PGconn* conn, Clock::time_point deadline) {
  if (!PQsendQuery(conn, "select 1")) return ClientError(conn);
  for (int unsent = PQflush(conn); unsent != 0; unsent = PQflush(conn)) {
    if (unsent < 0) return ClientError(conn);
    if (!AwaitSocket(conn, POLLOUT, deadline)) return DeadlineError();
  }
  while (PQisBusy(conn)) {
    if (!AwaitSocket(conn, POLLIN, deadline)) return DeadlineError();
    if (!PQconsumeInput(conn)) return ClientError(conn);
  }
  Status failed;
  while (PGresult* result = PQgetResult(conn)) {
    if (!failed && PQresultStatus(result) != PGRES_TUPLES_OK) {
      failed = Error{TrimmedText(PQresultErrorMessage(result))};
    }
    PQclear(result);
  }
  return failed;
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
    Result<PGconn*> opened = Connect(url_, deadline);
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
