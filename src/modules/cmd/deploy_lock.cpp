#include "modules/cmd/deploy_lock.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/log.hpp"

namespace cmd {
namespace {

constexpr std::string_view kTryLock = "select pg_try_advisory_lock($1)";
constexpr std::string_view kLock = "select pg_advisory_lock($1)";
constexpr std::string_view kUnlock = "select pg_advisory_unlock($1)";
// lock_timeout bounds the wait of pg_advisory_lock like any other lock's; the connection goes
// back to the pool, so the setting is reset after the wait.
constexpr std::string_view kSetWaitLimit = "select set_config('lock_timeout', $1, false)";
constexpr std::string_view kResetWaitLimit = "reset lock_timeout";
// A bigint key is held as classid (its high half) and objid (its low half), objsubid 1.
constexpr std::string_view kHolder =
    "select l.pid, coalesce(a.application_name, '') from pg_locks l"
    " left join pg_stat_activity a on a.pid = l.pid"
    " where l.locktype = 'advisory' and l.granted and l.objsubid = 1"
    " and l.classid = $1::bigint::oid and l.objid = $2::bigint::oid"
    " and l.database = (select oid from pg_database where datname = current_database())";

const pg::Params& KeyParam() {
  static const pg::Params params{std::to_string(kDeployLockKey)};
  return params;
}

// "process 1234 (application "cardbot")", empty when the role sees no holder, none when the
// connection cannot tell.
std::optional<std::string> Holder(pg::Lease& lease) {
  const auto key = static_cast<std::uint64_t>(kDeployLockKey);
  pg::Result<pg::Rows> rows =
      lease.Query(kHolder, {std::to_string(key >> 32), std::to_string(key & 0xffffffffu)});
  if (!rows) return std::nullopt;
  if (rows->Count() == 0) return std::string();
  std::string holder = "process " + std::string(rows->Text(0, 0));
  if (!rows->Text(0, 1).empty()) {
    holder += " (application \"" + std::string(rows->Text(0, 1)) + "\")";
  }
  return holder;
}

// The text of a deployment that gave up after `waited`; `holder` names the holder, or is
// empty when the role sees none.
std::string LockWaitExpired(std::chrono::milliseconds waited, const std::string& holder) {
  const std::string time = waited.count() % 1000 == 0 ? std::to_string(waited.count() / 1000) + " s"
                                                      : std::to_string(waited.count()) + " ms";
  return "Gave up after " + time +
         " waiting for another deployment of this database to end: advisory lock " +
         std::to_string(kDeployLockKey) + " is held by " +
         (holder.empty() ? std::string("a session this role cannot see") : holder);
}

// Waits for the lock, at most `wait_limit`.
utils::Status WaitForLock(pg::Lease& lease, std::chrono::milliseconds wait_limit) {
  const std::string limit = std::to_string(std::max<std::int64_t>(wait_limit.count(), 1)) + "ms";
  if (pg::Status failed = lease.ExecParams(kSetWaitLimit, {limit})) {
    return utils::Error{failed->text};
  }
  pg::Status waited = lease.ExecParams(kLock, KeyParam());
  // The wait was cut short on a connection that still answers: the time-out (SQLSTATE 55P03).
  // On a broken one the client's text says more.
  std::optional<std::string> holder = waited ? Holder(lease) : std::nullopt;
  pg::Status reset = lease.Exec(kResetWaitLimit);
  if (waited) return utils::Error{holder ? LockWaitExpired(wait_limit, *holder) : waited->text};
  if (reset) return utils::Error{reset->text};
  return std::nullopt;
}

}  // namespace

DeployLock::~DeployLock() {
  // A failed unlock leaves the lock to the session's end, when the pool closes the connection.
  if (lease_) lease_->ExecParams(kUnlock, KeyParam());
}

utils::Result<DeployLock> LockDeployments(pg::Pool& pool, std::chrono::milliseconds wait_limit) {
  pg::Result<pg::Lease> lease = pool.Acquire();
  if (!lease) return utils::Error{lease.error().text};

  pg::Result<pg::Rows> taken = lease->Query(kTryLock, KeyParam());
  if (!taken) return utils::Error{taken.error().text};
  if (taken->Count() != 1 || taken->Text(0, 0) != "t") {
    utils::LogLine("Waiting for another deployment of this database to end (advisory lock " +
                   std::to_string(kDeployLockKey) + ")");
    if (utils::Status failed = WaitForLock(*lease, wait_limit)) return *failed;
  }
  return DeployLock(std::move(*lease));
}

}  // namespace cmd
