#pragma once

#include "router/monitor/metrics_text.hpp"

namespace monitor {

struct Sources;

/// Writes the service's own families: its build, its database pool and, summed over the I/O
/// threads of the service's server, its requests, webhooks, per-event tasks, refusals and
/// connections.
void WriteServiceMetrics(MetricsText& out, const Sources& sources);

}  // namespace monitor
