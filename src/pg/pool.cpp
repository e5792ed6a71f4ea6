// The connection pool and its leases.

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "pg/internal.hpp"
#include "pg/pg.hpp"
#include "utils/text.hpp"

namespace pg {
namespace {

using Conns = std::vector<std::unique_ptr<Connection>>;

constexpr const char* kClosedText = "the connection pool is closed";
constexpr int kDefaultMaxIdle = 2;

}  // namespace

// The shared state of a pool. `open` counts every connection that exists or is being opened:
// the idle ones, the leased ones and those a caller is connecting right now.
struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  explicit Impl(std::string u) : url(std::move(u)) {}

  Result<Lease> Acquire();
  void Release(std::unique_ptr<Connection> conn);
  // Takes the idle connections beyond the idle limit out of the pool; the caller holds `mu`
  // and closes them after letting go of it (closing talks to the server).
  Conns TrimIdleLocked();
  // Applies `change` to the limits under the lock; the idle limit never exceeds the open one.
  template <class Change>
  void ChangeLimits(Change change) {
    std::unique_lock lock(mu);
    change(*this);
    if (max_open > 0) max_idle = std::min(max_idle, max_open);
    Conns extra = TrimIdleLocked();
    lock.unlock();
  }
  Lease MakeLease(std::unique_ptr<Connection> conn);

  const std::string url;
  std::mutex mu;
  std::condition_variable changed;  // a connection went idle or closed, or a limit changed
  Conns idle;
  int open = 0;
  int max_idle = kDefaultMaxIdle;
  int max_open = 0;
  std::uint64_t waits = 0;  // Acquire calls that found the open limit reached
  bool closed = false;
};

struct Lease::Impl {
  Impl(std::shared_ptr<Pool::Impl> p, std::unique_ptr<Connection> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  ~Impl() { pool->Release(std::move(conn)); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_ptr<Pool::Impl> pool;
  std::unique_ptr<Connection> conn;
};

Lease Pool::Impl::MakeLease(std::unique_ptr<Connection> conn) {
  return Lease(std::make_unique<Lease::Impl>(shared_from_this(), std::move(conn)));
}

Result<Lease> Pool::Impl::Acquire() {
  std::unique_lock lock(mu);
  bool waited = false;
  for (;;) {
    if (closed) return Error{kClosedText};
    if (!idle.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle.back());
      idle.pop_back();
      if (conn->Reusable()) return MakeLease(std::move(conn));
      --open;  // broke while idle: it closes at once and holds no server session
      continue;
    }
    if (max_open <= 0 || open < max_open) break;
    if (!std::exchange(waited, true)) ++waits;
    changed.wait(lock);
  }
  // Connect without the lock: logging in takes a round trip or more.
  ++open;
  lock.unlock();
  Result<std::unique_ptr<Connection>> conn = Connection::Open(url);
  if (!conn) {
    lock.lock();
    --open;
    changed.notify_one();
    return conn.error();
  }
  return MakeLease(std::move(*conn));
}

void Pool::Impl::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu);
  if (!closed && conn->Reusable() && static_cast<int>(idle.size()) < max_idle) {
    idle.push_back(std::move(conn));
  } else {
    --open;
  }
  changed.notify_one();
  lock.unlock();
  conn.reset();
}

Conns Pool::Impl::TrimIdleLocked() {
  Conns extra;
  while (static_cast<int>(idle.size()) > max_idle) {
    extra.push_back(std::move(idle.back()));
    idle.pop_back();
    --open;
  }
  changed.notify_all();
  return extra;
}

Lease::Lease(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Lease::Lease(Lease&&) noexcept = default;
Lease& Lease::operator=(Lease&&) noexcept = default;
Lease::~Lease() = default;

Connection& Lease::Conn() { return *impl_->conn; }

Result<Rows> Lease::Query(std::string_view sql, const Params& params) {
  return Conn().Query(sql, params);
}

Status Lease::ExecParams(std::string_view sql, const Params& params) {
  Result<Rows> rows = Conn().Query(sql, params);
  if (!rows) return rows.error();
  return std::nullopt;
}

Status Lease::Exec(std::string_view script) { return Conn().Exec(script); }

Result<std::shared_ptr<Pool>> Pool::Open(std::string url) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (options == nullptr) {
    Error error{message ? TrimmedText(message) : "out of memory"};
    PQfreemem(message);
    return error;
  }
  PQconninfoFree(options);
  return std::make_shared<Pool>(std::make_shared<Impl>(std::move(url)));
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() { Close(); }

Status Pool::Ping() {
  Result<Lease> lease = Acquire();
  if (!lease) return lease.error();
  return lease->Exec("");
}

void Pool::SetMaxIdleConns(int n) {
  impl_->ChangeLimits([n](Impl& pool) { pool.max_idle = std::max(n, 0); });
}

void Pool::SetMaxOpenConns(int n) {
  impl_->ChangeLimits([n](Impl& pool) { pool.max_open = std::max(n, 0); });
}

Result<Lease> Pool::Acquire() { return impl_->Acquire(); }

namespace {

// The first column of the first row, as a single-row query's caller reads it.
Result<std::string> FirstValue(const Result<Rows>& rows, std::string_view type) {
  if (!rows) return rows.error();
  if (rows->Count() == 0) return Error{"no rows in result set", true};
  if (rows->Columns() == 0) return Error{"the query returned no columns"};
  if (rows->IsNull(0, 0)) {
    return Error{"column \"" + std::string(rows->ColumnName(0)) + "\": cannot read null as " +
                 std::string(type)};
  }
  return std::string(rows->Text(0, 0));
}

Error Unreadable(const std::string& text, std::string_view type) {
  return Error{"cannot read \"" + text + "\" as " + std::string(type)};
}

// Runs a single-row query on a connection of `pool` and reads its first column.
Result<std::string> QueryFirst(Pool& pool, std::string_view sql, const Params& params,
                               std::string_view type) {
  Result<Lease> lease = pool.Acquire();
  if (!lease) return lease.error();
  return FirstValue(lease->Query(sql, params), type);
}

}  // namespace

Result<bool> Pool::QueryBool(std::string_view sql, const Params& params) {
  Result<std::string> text = QueryFirst(*this, sql, params, "bool");
  if (!text) return text.error();
  if (*text == "t") return true;
  if (*text == "f") return false;
  return Unreadable(*text, "bool");
}

Result<std::int64_t> Pool::QueryInt64(std::string_view sql, const Params& params) {
  Result<std::string> text = QueryFirst(*this, sql, params, "int64");
  if (!text) return text.error();
  std::optional<std::int64_t> value = utils::ParseNumber<std::int64_t>(*text);
  if (!value) return Unreadable(*text, "int64");
  return *value;
}

Status Pool::Exec(std::string_view script) {
  Result<Lease> lease = Acquire();
  if (!lease) return lease.error();
  return lease->Exec(script);
}

Result<Transaction> Pool::Begin() {
  Result<Lease> lease = Acquire();
  if (!lease) return lease.error();
  if (Status status = lease->Exec("BEGIN")) return *status;
  return Transaction(std::move(*lease));
}

void Pool::Close() {
  std::unique_lock lock(impl_->mu);
  impl_->closed = true;
  Conns idle = std::move(impl_->idle);
  impl_->idle.clear();
  impl_->open -= static_cast<int>(idle.size());
  impl_->changed.notify_all();
  lock.unlock();
}

const std::string& Pool::Url() const { return impl_->url; }

PoolStats Pool::Stats() const {
  std::lock_guard lock(impl_->mu);
  const int idle = static_cast<int>(impl_->idle.size());
  return PoolStats{impl_->open, impl_->open - idle, impl_->waits};
}

}  // namespace pg
