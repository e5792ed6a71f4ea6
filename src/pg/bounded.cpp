// Calls that give up at a deadline, through libpq's non-blocking interface: the bounded
// connection, the health check's steps, and binary array parameters.

#include <libpq-fe.h>
#include <poll.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "pg/internal.hpp"
#include "pg/pg.hpp"

namespace pg {
namespace bounded {
namespace {

// Waits until the connection's socket is ready for `events`; false once `deadline` passes.
bool AwaitSocket(PGconn* conn, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each pass, so a wait cut short by a signal (EINTR) does
  // not extend the deadline.
  for (;;) {
    // Rounding up keeps a last fraction of a millisecond from becoming a zero timeout: 0.4 ms left
    // polls for 1 ms, and the next pass then finds nothing left.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The socket is asked for on every pass, as libpq may open another one while it tries a host's
    // addresses.
    pollfd wait{PQsocket(conn), events, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    // An error or hang-up on the socket counts as ready too; the libpq call that follows reports
    // it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

Error DeadlineError() { return Error{"no answer before the deadline", false, true}; }

Error ClientError(PGconn* conn) { return Error{TrimmedText(PQerrorMessage(conn))}; }

Result<PGconn*> Connect(const std::string& url, Clock::time_point deadline) {
  PGconn* conn = PQconnectStart(url.c_str());
  if (conn == nullptr) return Error{"out of memory"};
  // libpq wants the first wait to be for writing, as if PQconnectPoll had just asked for it.
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (PQstatus(conn) == CONNECTION_BAD || state == PGRES_POLLING_FAILED) {
      // The message belongs to `conn`, so it is copied before PQfinish frees it.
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
  // From here on a send may leave bytes queued in libpq, which AwaitResults flushes. The caller
  // owns the returned connection and must finish it.
  PQsetnonblocking(conn, 1);
  return conn;
}

Result<Rows> AwaitResults(PGconn* conn, Clock::time_point deadline) {
  for (int unsent = PQflush(conn); unsent != 0; unsent = PQflush(conn)) {
    if (unsent < 0) return ClientError(conn);
    // Waits for reading as well as writing: a server blocked on sending its own output stops
    // taking ours until that output is consumed.
    if (!AwaitSocket(conn, POLLIN | POLLOUT, deadline)) return DeadlineError();
    if (!PQconsumeInput(conn)) return ClientError(conn);
  }
  ResultPtr last(nullptr, PQclear);
  std::optional<Error> failed;
  for (;;) {
    // PQgetResult blocks while libpq is busy, so it is called only once a whole result has
    // arrived.
    while (PQisBusy(conn)) {
      if (!AwaitSocket(conn, POLLIN, deadline)) return DeadlineError();
      if (!PQconsumeInput(conn)) return ClientError(conn);
    }
    PGresult* raw = PQgetResult(conn);
    // Null marks the end of the command. Results are read up to it even after an error, or the
    // connection would refuse the next statement.
    if (raw == nullptr) break;
    ResultPtr result(raw, PQclear);
    const ExecStatusType status = PQresultStatus(raw);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      if (!failed) failed = Error{TrimmedText(PQresultErrorMessage(raw))};
      continue;
    }
    last = std::move(result);
  }
  if (failed) return *failed;
  if (!last) return ClientError(conn);
  return Rows(std::make_shared<Rows::Impl>(last.release()));
}

}  // namespace bounded

BoundedConnection::BoundedConnection(std::string url) : url_(std::move(url)) {}

BoundedConnection::~BoundedConnection() { Close(); }

// Leaves `conn_` null, so closing twice is harmless and the next Query connects again.
void BoundedConnection::Close() { PQfinish(std::exchange(conn_, nullptr)); }

Result<Rows> BoundedConnection::Query(std::string_view sql, std::span<const Param> params,
                                      Clock::time_point deadline) {
  if (conn_ == nullptr) {
    Result<PGconn*> opened = bounded::Connect(url_, deadline);
    if (!opened) return opened.error();
    conn_ = *opened;
    // Prepared statements live in the server's session, so names from an earlier connection mean
    // nothing on this one.
    prepared_.clear();
  }
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& param : params) {
    types.push_back(param.type);
    values.push_back(param.bytes.data());
    lengths.push_back(static_cast<int>(param.bytes.size()));
    formats.push_back(param.binary ? 1 : 0);
  }
  // Text parameters are read up to their NUL: a view's bytes need one after them.
  std::vector<std::string> texts;
  // Without the reserve, growth could move the strings, and a short one keeps its characters
  // inside itself, leaving its pointer in `values` dangling.
  texts.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].binary) values[i] = texts.emplace_back(params[i].bytes).c_str();
  }
  // Statements are looked up by text alone, so `types` counts only when the text is first prepared
  // on this connection.
  Result<Rows> rows = Prepared(sql, types, deadline);
  if (rows) {
    const std::string& name = prepared_.find(std::string(sql))->second;
    rows = PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                               values.data(), lengths.data(), formats.data(), 0)
               ? bounded::AwaitResults(conn_, deadline)
               : Result<Rows>(bounded::ClientError(conn_));
  }
  // A statement that failed on the server leaves a connection fit for the next one; any other
  // failure leaves it in a state nobody knows.
  if (!rows && (rows.error().timed_out || PQstatus(conn_) != CONNECTION_OK ||
                PQtransactionStatus(conn_) != PQTRANS_IDLE)) {
    Close();
  }
  return rows;
}

Result<Rows> BoundedConnection::Prepared(std::string_view sql, const std::vector<unsigned>& types,
                                         Clock::time_point deadline) {
  // Each statement is parsed and planned once per connection, not on every call: a batch's
  // statement takes longer to plan than a small batch takes to run.
  auto [entry, fresh] = prepared_.try_emplace(std::string(sql), "s" + std::to_string(prepared_.size()));
  // An empty Rows serves only as a sign of success; it has no result to read, and Query replaces
  // it.
  if (!fresh) return Rows(nullptr);
  Result<Rows> made = PQsendPrepare(conn_, entry->second.c_str(), entry->first.c_str(),
                                    static_cast<int>(types.size()), types.data())
                          ? bounded::AwaitResults(conn_, deadline)
                          : Result<Rows>(bounded::ClientError(conn_));
  // Forgetting the entry lets the next call prepare again. It also frees the name: with s0 and s1
  // held, a failed s2 is dropped and the next new statement becomes s2.
  if (!made) prepared_.erase(entry);
  return made;
}

namespace {

// The array type of each element type.
unsigned ArrayTypeOf(BinaryArray::ElementType element) {
  switch (element) {
    case BinaryArray::ElementType::kBytea: return 1001;
    case BinaryArray::ElementType::kInt8: return 1016;
    case BinaryArray::ElementType::kInt4: return 1007;
    case BinaryArray::ElementType::kText: return 1009;
  }
  return 0;
}

template <class T>
void AppendBigEndian(std::string& out, T value) {
  using Unsigned = std::make_unsigned_t<T>;
  auto bits = static_cast<Unsigned>(value);
  // `shift` is signed so that the loop can end below zero: four bytes take 24, 16, 8, 0, and the
  // value 23 becomes 00 00 00 17 in hex.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((bits >> shift) & 0xff));
  }
}

// The header: one dimension, no nulls, the element type, the length (patched in AsParam),
// lower bound 1.
constexpr std::size_t kHeaderSize = 20;
// Three four-byte fields come before the length: 3 * 4 = 12.
constexpr std::size_t kLengthAt = 12;

}  // namespace

BinaryArray::BinaryArray(ElementType element) : element_(element) { Clear(); }

void BinaryArray::Clear() {
  bytes_.clear();
  AppendBigEndian<std::int32_t>(bytes_, 1);
  AppendBigEndian<std::int32_t>(bytes_, 0);
  AppendBigEndian<std::int32_t>(bytes_, static_cast<std::int32_t>(element_));
  AppendBigEndian<std::int32_t>(bytes_, 0);
  AppendBigEndian<std::int32_t>(bytes_, 1);
  size_ = 0;
}

// Every element goes through here, which keeps `size_` equal to the number of elements in
// `bytes_`. An empty string still counts, as length 0 with no bytes after it.
void BinaryArray::AddLength(std::uint32_t length) {
  AppendBigEndian(bytes_, length);
  ++size_;
}

void BinaryArray::Add(std::string_view bytes) {
  AddLength(static_cast<std::uint32_t>(bytes.size()));
  bytes_.append(bytes);
}

void BinaryArray::Add(std::int32_t value) {
  AddLength(4);
  AppendBigEndian(bytes_, value);
}

void BinaryArray::Add(std::int64_t value) {
  AddLength(8);
  AppendBigEndian(bytes_, value);
}

// Overwrites four bytes in place, so it can be called again after more Adds. Two int4 elements
// give 20 + 2 * (4 + 4) = 36 bytes, with 00 00 00 02 at offset 12.
Param BinaryArray::AsParam() {
  std::string length;
  AppendBigEndian(length, size_);
  bytes_.replace(kLengthAt, 4, length);
  static_assert(kLengthAt + 4 <= kHeaderSize);
  return Param{bytes_, ArrayTypeOf(element_), true};
}

}  // namespace pg
