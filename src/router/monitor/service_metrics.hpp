#pragma once

#include "router/monitor/health_watch.hpp"
#include "router/monitor/metrics_text.hpp"

namespace monitor {

struct Sources;

/// Writes the service's own families: its build, its database pool and, summed over the I/O
/// threads of the service's server, its requests, webhooks, per-event tasks, refusals and
/// connections.
void WriteServiceMetrics(MetricsText& out, const Sources& sources);

/// Writes the database's health as its last check found it: cardbot_database_up, and
/// cardbot_database_check_age_seconds, the time since that check's word at `now` (both left out
/// before the first check).
void WriteDatabaseHealth(MetricsText& out, const Health& health, Health::Clock::time_point now);

}  // namespace monitor
