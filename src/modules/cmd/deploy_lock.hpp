#pragma once

// Serialises schema deployments on one database: replicas started together would otherwise
// run the same scripts side by side, and all but one would fail on objects that already exist.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pg/pg.hpp"
#include "utils/result.hpp"

namespace cmd {

/// The key of the session-level advisory lock that every deployment takes: the bytes of
/// "cardbot" read as a big-endian integer. Other tools that hold it keep deployments waiting.
inline constexpr std::int64_t kDeployLockKey = 27973166632693620;

/// How long a deployment waits for the lock before it gives up: the common default of
/// migration tools' locks. A holder that never lets go fails the start instead of hanging it.
inline constexpr std::chrono::milliseconds kDeployLockWait = std::chrono::minutes(5);

/// The deployment lock, held on one leased connection until this object ends, which releases
/// it. A session that ends (a deployer killed) loses the lock with it, so nobody waits forever
/// on a dead deployer.
///
/// A deployment needs two connections at once: this one, held throughout, and one from the
/// same pool for the version probes and then the deployment's transaction.
class DeployLock {
 public:
  explicit DeployLock(pg::Lease lease) : lease_(std::move(lease)) {}
  DeployLock(DeployLock&& other) noexcept : lease_(std::exchange(other.lease_, std::nullopt)) {}
  DeployLock& operator=(DeployLock&&) = delete;
  ~DeployLock();

 private:
  std::optional<pg::Lease> lease_;
};

/// Takes the deployment lock on a connection of `pool`. When another session holds it, logs one
/// line that names the lock and waits, at most `wait_limit`; past that it fails with a text that
/// names the holder (its process id and application name, as far as the role may see them).
/// Fails with the client's text when no connection can be had or a lock query fails.
utils::Result<DeployLock> LockDeployments(pg::Pool& pool,
                                          std::chrono::milliseconds wait_limit = kDeployLockWait);

}  // namespace cmd
