// One libpq connection and the rows of its results.

#include <libpq-fe.h>

#include <utility>

#include "pg/internal.hpp"
#include "pg/pg.hpp"

namespace pg {

Rows::Rows(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

int Rows::Count() const { return PQntuples(impl_->result); }
int Rows::Columns() const { return PQnfields(impl_->result); }
bool Rows::IsNull(int row, int column) const {
  return PQgetisnull(impl_->result, row, column) != 0;
}
std::string_view Rows::Text(int row, int column) const {
  return {PQgetvalue(impl_->result, row, column),
          static_cast<size_t>(PQgetlength(impl_->result, row, column))};
}
std::string_view Rows::ColumnName(int column) const {
  const char* name = PQfname(impl_->result, column);
  return name ? name : "";
}

namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

void DropNotice(void*, const char*) {}

bool Succeeded(const PGresult* result) {
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

// A COPY in either direction would leave the connection waiting for data nobody sends or
// reads: end it so that the server reports an error or finishes, and the results go on.
void EndCopy(PGconn* conn, ExecStatusType status) {
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(conn, "COPY FROM STDIN is not supported by this client");
  } else if (status == PGRES_COPY_OUT) {
    char* row = nullptr;
    while (PQgetCopyData(conn, &row, 0) > 0) PQfreemem(row);
  }
}

// Reads every result of the statements sent last, until the connection is ready for the next
// command. Returns the last result, or the first error among them.
Result<Rows> Collect(PGconn* conn) {
  ResultPtr last(nullptr, PQclear);
  std::optional<Error> error;
  while (PGresult* raw = PQgetResult(conn)) {
    ResultPtr result(raw, PQclear);
    ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) {
      EndCopy(conn, status);
      continue;
    }
    if (!Succeeded(raw)) {
      if (!error) error = Error{TrimmedText(PQresultErrorMessage(raw))};
      continue;
    }
    last = std::move(result);
  }
  if (error) return *error;
  if (!last) return Error{TrimmedText(PQerrorMessage(conn))};
  return Rows(std::make_shared<Rows::Impl>(last.release()));
}

Error ClientError(PGconn* conn) { return Error{TrimmedText(PQerrorMessage(conn))}; }

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr) return Error{"out of memory"};
  if (PQstatus(conn) != CONNECTION_OK) {
    Error error = ClientError(conn);
    PQfinish(conn);
    return error;
  }
  PQsetNoticeProcessor(conn, DropNotice, nullptr);
  return std::unique_ptr<Connection>(new Connection(conn));
}

Connection::~Connection() { PQfinish(conn_); }

Result<Rows> Connection::Query(std::string_view sql, const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& param : params) values.push_back(param.c_str());
  if (!PQsendQueryParams(conn_, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0)) {
    return ClientError(conn_);
  }
  return Collect(conn_);
}

Status Connection::Exec(std::string_view script) {
  if (!PQsendQuery(conn_, std::string(script).c_str())) return ClientError(conn_);
  Result<Rows> rows = Collect(conn_);
  if (!rows) return rows.error();
  return std::nullopt;
}

bool Connection::Reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::InFailedTransaction() const {
  return PQtransactionStatus(conn_) == PQTRANS_INERROR;
}

}  // namespace pg
