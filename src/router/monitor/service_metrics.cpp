#include "router/monitor/service_metrics.hpp"

#include "build_info.hpp"
#include "router/monitor/monitor.hpp"

namespace monitor {
namespace {

void WriteBuildInfo(MetricsText& out) {
  out.Family("cardbot_build_info", "gauge",
             "The version and commit of the running build, as labels; always 1.");
  out.Sample("cardbot_build_info", {{"version", CARDBOT_VERSION}, {"commit", CARDBOT_COMMIT}},
             std::uint64_t{1});
}

void WritePool(MetricsText& out, const pg::Pool& pool) {
  const pg::PoolStats stats = pool.Stats();
  out.Family("cardbot_db_connections_open", "gauge",
             "Database connections open, in use or idle.");
  out.Sample("cardbot_db_connections_open", {}, std::uint64_t(stats.open));
  out.Family("cardbot_db_connections_in_use", "gauge",
             "Database connections leased to a caller (or being opened for one).");
  out.Sample("cardbot_db_connections_in_use", {}, std::uint64_t(stats.in_use));
  out.Family("cardbot_db_waits_total", "counter",
             "Leases that waited for a connection because the pool was at its open limit.");
  out.Sample("cardbot_db_waits_total", {}, stats.waits);
}

}  // namespace

void WriteServiceMetrics(MetricsText& out, const Sources& sources) {
  WriteBuildInfo(out);
  if (sources.pool != nullptr) WritePool(out, *sources.pool);
}

}  // namespace monitor
