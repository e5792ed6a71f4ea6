#pragma once

// A small PostgreSQL client over libpq: a connection pool safe for any number of threads,
// queries with text parameters, batches in the simple-query protocol, and transactions.
// Every failure comes back as a pg::Error carrying libpq's own message text.

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

struct pg_conn;  // libpq's PGconn

namespace pg {

/// A failure, with the client's or the server's message text. `no_rows` marks the outcome
/// of a single-row query that found no row at all, which callers may tell apart.
struct Error {
  std::string text;
  bool no_rows = false;
  /// The operation gave up at its deadline (HealthCheck).
  bool timed_out = false;
};

/// A value of type T, or the error that kept it from being had.
template <class T>
using Result = utils::Result<T, Error>;
/// Nothing on success, else the error.
using Status = std::optional<Error>;
/// The text parameters of a statement, $1 first.
using Params = std::vector<std::string>;

class Pool;

/// A pool's figures at one moment, read together under its lock.
struct PoolStats {
  int open = 0;             // connections open or being opened, leased or idle
  int in_use = 0;           // of those, the ones not idle (leased, or being opened)
  std::uint64_t waits = 0;  // leases that had to wait for a connection at the open limit
};

/// Rows of a finished query, each field as text or null (RAII over PGresult).
class Rows {
 public:
  /// The number of rows.
  int Count() const;
  /// The number of columns.
  int Columns() const;
  /// Whether the field at `row`, `column` (both from 0) is null.
  bool IsNull(int row, int column) const;
  /// The field at `row`, `column` as text; empty for null. Valid while the Rows live.
  std::string_view Text(int row, int column) const;
  /// The name of `column`.
  std::string_view ColumnName(int column) const;

  /// Made by the connection from its result; not for callers.
  struct Impl;
  explicit Rows(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

/// One libpq connection (RAII over PGconn), for one thread at a time. Server notices are
/// dropped instead of being printed on standard error.
class Connection {
 public:
  /// Connects to the server named by a libpq connection URL or string and waits for the
  /// login to finish.
  static Result<std::unique_ptr<Connection>> Open(const std::string& url);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs one statement with text parameters (extended protocol) and returns its rows.
  Result<Rows> Query(std::string_view sql, const Params& params = {});
  /// Runs any number of statements as one batch (simple-query protocol); the first error of
  /// the batch, if any, is the result.
  Status Exec(std::string_view script);

  /// Whether the connection is alive and outside any transaction, and so fit for reuse.
  bool Reusable() const;
  /// Whether a statement failed inside the open transaction, so that COMMIT would roll it back.
  bool InFailedTransaction() const;

  /// The libpq handle, for what this class does not offer.
  pg_conn* Raw() { return conn_; }

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
};

/// A connection leased from a pool; it goes back to the pool when the lease ends (or is closed
/// when the pool keeps enough idle ones, or when it broke).
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  /// Runs `sql` with text parameters (extended protocol) and returns its rows.
  Result<Rows> Query(std::string_view sql, const Params& params = {});
  /// Runs `sql` with text parameters and discards any rows.
  Status ExecParams(std::string_view sql, const Params& params = {});
  /// Runs `script`, any number of statements separated by semicolons, as one batch through the
  /// simple-query protocol.
  Status Exec(std::string_view script);

  /// The leased connection itself, for as long as the lease lasts.
  Connection& Conn();

  /// Made by the pool; not for callers.
  struct Impl;
  explicit Lease(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// A transaction on one leased connection. Rolled back if it ends without Commit(); after
/// Commit() or Rollback() every operation fails.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  // Statements inside the transaction, as the Lease operations of the same names run them.
  Status Exec(std::string_view script);
  Status ExecParams(std::string_view sql, const Params& params = {});
  Result<Rows> Query(std::string_view sql, const Params& params = {});
  /// Commits; an error when the server rolled back instead (a statement had failed). The
  /// connection goes back to the pool either way.
  Status Commit();
  /// Rolls back and returns the connection to the pool.
  Status Rollback();

  /// Made by Pool::Begin once BEGIN has run on `lease`.
  explicit Transaction(Lease lease);

 private:
  std::optional<Lease> lease_;
};

/// A pool of connections to one server, opened from a libpq connection URL or string.
/// Safe for use from any number of threads at once.
class Pool {
 public:
  /// Checks that `url` can be read and makes a pool; connects to nothing yet.
  static Result<std::shared_ptr<Pool>> Open(std::string url);

  ~Pool();

  /// Verifies that a live, authenticated connection can be had (and keeps it for reuse).
  Status Ping();
  /// At most `n` idle connections kept for reuse (n <= 0: none).
  void SetMaxIdleConns(int n);
  /// At most `n` connections open at a time (n <= 0: no limit); a caller waits for a free one.
  void SetMaxOpenConns(int n);

  /// A connection for the caller alone, opened when no idle one is there; waits while the
  /// open limit is reached. Fails once the pool is closed.
  Result<Lease> Acquire();

  /// Runs a query that yields one row and reads its first column; `no_rows` when none.
  /// A null value is an error.
  Result<bool> QueryBool(std::string_view sql, const Params& params = {});
  /// The same for an integer column.
  Result<std::int64_t> QueryInt64(std::string_view sql, const Params& params = {});
  /// Runs a batch through the simple-query protocol on a pooled connection.
  Status Exec(std::string_view script);
  /// Begins a transaction at the server's default isolation level on a leased connection.
  Result<Transaction> Begin();

  /// Closes the idle connections and refuses new leases; leased ones close when returned.
  void Close();

  /// The connection URL or string it opens connections with.
  const std::string& Url() const;

  /// Open, in use and waits so far, for the service's metrics.
  PoolStats Stats() const;

  /// Made by Open; not for callers.
  struct Impl;
  explicit Pool(std::shared_ptr<Impl> impl);

 private:
  // Shared with the leases, which may outlive the pool object.
  std::shared_ptr<Impl> impl_;
};

/// A statement's parameter as bytes of a given type (its OID; 0 lets the server infer it), in
/// PostgreSQL's binary form or as text.
struct Param {
  std::string_view bytes;
  unsigned type = 0;
  bool binary = false;
};

/// A one-dimensional array parameter in PostgreSQL's binary form, built element by element
/// without escaping: the fast way to send thousands of rows in one statement (unnest). The
/// element types are those of ElementType.
class BinaryArray {
 public:
  enum class ElementType : unsigned { kBytea = 17, kInt8 = 20, kInt4 = 23, kText = 25 };

  explicit BinaryArray(ElementType element);

  void Add(std::string_view bytes);
  void Add(std::int32_t value);
  void Add(std::int64_t value);
  /// Empties the array, keeping its storage.
  void Clear();
  std::size_t Size() const { return size_; }

  /// The array as a parameter; valid while the array lives unchanged.
  Param AsParam();

 private:
  void AddLength(std::uint32_t length);

  ElementType element_;
  std::string bytes_;
  std::uint32_t size_ = 0;
};

/// One connection whose every call gives up at a deadline (libpq's non-blocking calls): for work
/// that must never hang on a server that stopped answering. After any failure the connection
/// is closed, since what it was doing is unknown, and the next call opens a new one. Connects
/// with the same bound, but for the host-name lookup (see HealthCheck). For one thread at a
/// time.
class BoundedConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedConnection(std::string url);
  ~BoundedConnection();
  BoundedConnection(const BoundedConnection&) = delete;
  BoundedConnection& operator=(const BoundedConnection&) = delete;

  /// Runs one statement (extended protocol, results as text, prepared on the connection the
  /// first time it runs there), connecting first when no connection is open; an error with
  /// `timed_out` once `deadline` passes.
  Result<Rows> Query(std::string_view sql, std::span<const Param> params,
                     Clock::time_point deadline);
  /// Closes the connection, if one is open.
  void Close();

 private:
  // Prepares `sql` on the connection unless it was; its name is then in prepared_.
  Result<Rows> Prepared(std::string_view sql, const std::vector<unsigned>& types,
                        Clock::time_point deadline);

  const std::string url_;
  pg_conn* conn_ = nullptr;
  std::map<std::string, std::string, std::less<>> prepared_;  // statement text -> its name
};

/// A health check of a server: "select 1" on a connection of its own, kept from one check to
/// the next, within a deadline. Past the deadline, or on any failure, the connection is closed,
/// so that a server that hangs holds the caller no longer than its deadline and keeps no
/// connection. Checks may run on several threads at once, each on a connection of its own.
/// One thing no deadline reaches: the host-name lookup that libpq makes, blocking, inside
/// PQconnectStart when the URL names a host by name (not an IP literal or a socket folder); a
/// caller that must never be held runs the check on a thread of its own (monitor::HealthWatch).
class HealthCheck {
 public:
  /// Checks the server of `url` (a libpq connection URL or string); connects to nothing yet.
  explicit HealthCheck(std::string url);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  /// Connects when no connection is kept and runs "select 1", giving up at `deadline` with an
  /// error whose `timed_out` is set.
  Status Run(std::chrono::steady_clock::time_point deadline);

 private:
  const std::string url_;
  std::mutex mu_;
  pg_conn* kept_ = nullptr;  // guarded by mu_: the connection of the last check that went well
};

}  // namespace pg
