#include "modules/cmd/deploy_lock.hpp"

#include <future>
#include <string>

#include "utils/log.hpp"

namespace cmd {
namespace {

constexpr std::string_view kLock = "select pg_advisory_lock($1)";
constexpr std::string_view kUnlock = "select pg_advisory_unlock($1)";

const pg::Params& KeyParam() {
  static const pg::Params params{std::to_string(kDeployLockKey)};
  return params;
}

}  // namespace

DeployLock::~DeployLock() {
  // A failed unlock leaves the lock to the session's end, when the pool closes the connection.
  if (lease_) lease_->ExecParams(kUnlock, KeyParam());
}

utils::Result<DeployLock> LockDeployments(pg::Pool& pool, std::chrono::milliseconds notice_after) {
  pg::Result<pg::Lease> lease = pool.Acquire();
  if (!lease) return utils::Error{lease.error().text};

  // The server blocks the query until the lock is free; the caller only watches the clock, to
  // tell the operator why a start hangs.
  std::future<pg::Status> taken =
      std::async(std::launch::async, [&lease] { return lease->ExecParams(kLock, KeyParam()); });
  if (taken.wait_for(notice_after) == std::future_status::timeout) {
    utils::LogLine("Waiting for another deployment of this database to end (advisory lock " +
                   std::to_string(kDeployLockKey) + ")");
  }
  if (pg::Status failed = taken.get()) return utils::Error{failed->text};
  return DeployLock(std::move(*lease));
}

}  // namespace cmd
