#pragma once

// Serialises schema deployments on one database: replicas started together would otherwise
// run the same scripts side by side, and all but one would fail on objects that already exist.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "pg/pg.hpp"
#include "utils/result.hpp"

namespace cmd {

/// The key of the session-level advisory lock that every deployment takes: the bytes of
/// "cardbot" read as a big-endian integer. Other tools that hold it keep deployments waiting.
inline constexpr std::int64_t kDeployLockKey = 27973166632693620;

/// How long a deployment waits for the lock without a word before it says why it waits.
inline constexpr std::chrono::milliseconds kDeployLockNotice = std::chrono::seconds(10);

/// The deployment lock, held on one leased connection until this object ends, which releases
/// it. A session that ends (a deployer killed) loses the lock with it, so nobody waits forever
/// on a dead deployer.
class DeployLock {
 public:
  explicit DeployLock(pg::Lease lease) : lease_(std::move(lease)) {}
  DeployLock(DeployLock&& other) noexcept : lease_(std::exchange(other.lease_, std::nullopt)) {}
  DeployLock& operator=(DeployLock&&) = delete;
  ~DeployLock();

 private:
  std::optional<pg::Lease> lease_;
};

/// Takes the deployment lock on a connection of `pool`, waiting for as long as another session
/// holds it. A wait longer than `notice_after` logs one line that names the lock; a shorter one
/// logs nothing. Fails with the client's text when no connection can be had or the lock query
/// fails.
utils::Result<DeployLock> LockDeployments(
    pg::Pool& pool, std::chrono::milliseconds notice_after = kDeployLockNotice);

}  // namespace cmd
