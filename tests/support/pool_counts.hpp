#pragma once

// A pool's connection counts for database tests, read from the figures the pool reports to the
// service's metrics (pg::Pool::Stats). Header-only: the tests that include it link the pg client.

#include "pg/pg.hpp"

namespace support {

/// Connections of `pool` open now, leased or idle.
inline int OpenCount(const pg::Pool& pool) { return pool.Stats().open; }

/// Idle connections that `pool` keeps for reuse now.
inline int IdleCount(const pg::Pool& pool) {
  const pg::PoolStats stats = pool.Stats();
  return stats.open - stats.in_use;
}

}  // namespace support
