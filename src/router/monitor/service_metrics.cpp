#include "router/monitor/service_metrics.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "build_info.hpp"
#include "router/line/metrics.hpp"
#include "router/monitor/monitor.hpp"
#include "web/io_thread.hpp"
#include "web/server.hpp"
#include "web/thread_counters.hpp"
#include "web/tls_context.hpp"

namespace monitor {
namespace {

using web::ThreadMetrics;

// One route's figures, summed over the I/O threads.
struct RouteSums {
  std::array<std::uint64_t, web::RouteMetrics::kLastStatus - web::RouteMetrics::kFirstStatus + 1>
      by_status{};
  std::array<std::uint64_t, web::kDurationBounds.size() + 1> buckets{};
  std::uint64_t nanoseconds = 0;
};

// The service port's figures, summed over its I/O threads at one scrape.
struct ServiceSums {
  std::array<RouteSums, ThreadMetrics::kRouteSlots> routes{};
  std::array<std::uint64_t, ThreadMetrics::kRefusalStatuses.size()> refused{};
  std::uint64_t accepted = 0;
  std::uint64_t closed = 0;
  std::int64_t idle = 0;
  std::array<std::uint64_t, line::kBodyOutcomes.size()> bodies{};
  std::array<std::uint64_t, line::kEventTypes.size()> events{};
  std::uint64_t queued = 0;
  std::uint64_t pushbacks = 0;
  std::array<std::uint64_t, web::kTlsOutcomes.size()> tls_handshakes{};
  std::array<std::uint64_t, web::kTlsVersions.size()> tls_versions{};
  std::uint64_t tls_errors = 0;
};

template <class Sums, class Counters>
void AddUp(Sums& sums, const Counters& counters) {
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += counters[i].Get();
}

// Adds what `thread` counted to `sums`, of the first `routes` route slots: the engine's; the
// rest stay zero, and skipping their 500 statuses each halves what a scrape reads.
void AddThread(ServiceSums& sums, const web::IoThread& thread, std::size_t routes) {
  const ThreadMetrics& metrics = thread.Metrics();
  for (std::size_t slot = 0; slot < std::min(routes, sums.routes.size()); ++slot) {
    const web::RouteMetrics& route = metrics.routes[slot];
    AddUp(sums.routes[slot].by_status, route.by_status);
    AddUp(sums.routes[slot].buckets, route.buckets);
    sums.routes[slot].nanoseconds += route.nanoseconds.Get();
  }
  AddUp(sums.refused, metrics.refused);
  sums.accepted += metrics.connections_accepted.Get();
  sums.closed += metrics.connections_closed.Get();
  sums.idle += metrics.connections_idle.Get();
  // The webhook's own counters, in the slot its layer registered on each thread.
  if (const line::WebhookCounters* webhook = thread.Slot<line::WebhookCounters>()) {
    AddUp(sums.bodies, webhook->bodies);
    AddUp(sums.events, webhook->events);
  }
  sums.queued += thread.Tasks().Waiting();
  sums.pushbacks += thread.Tasks().PushBacks();
  AddUp(sums.tls_handshakes, metrics.tls_handshakes);
  AddUp(sums.tls_versions, metrics.tls_versions);
  sums.tls_errors += metrics.tls_errors.Get();
}

void WriteRequests(MetricsText& out, const ServiceSums& sums,
                   const std::vector<std::string>& labels) {
  out.Family("cardbot_http_requests_total", "counter",
             "Requests answered on the service port, by route and status code.");
  for (std::size_t slot = 0; slot < labels.size(); ++slot) {
    const RouteSums& route = sums.routes[slot];
    for (std::size_t i = 0; i < route.by_status.size(); ++i) {
      if (route.by_status[i] == 0) continue;
      const std::string code = std::to_string(web::RouteMetrics::kFirstStatus + i);
      out.Sample("cardbot_http_requests_total", {{"route", labels[slot]}, {"code", code}},
                 route.by_status[i]);
    }
  }
  out.Family("cardbot_http_request_duration_seconds", "histogram",
             "Time from a parsed request to its built answer, by route.");
  for (std::size_t slot = 0; slot < labels.size(); ++slot) {
    const RouteSums& route = sums.routes[slot];
    if (std::all_of(route.buckets.begin(), route.buckets.end(), [](auto n) { return n == 0; })) {
      continue;
    }
    out.Histogram("cardbot_http_request_duration_seconds", {{"route", labels[slot]}},
                  web::kDurationBounds, route.buckets, double(route.nanoseconds) / 1e9);
  }
}

void WriteServer(MetricsText& out, const ServiceSums& sums) {
  out.Family("cardbot_http_refused_total", "counter",
             "Requests the server refused before any route, by status: 400 malformed, 408 not "
             "received in time (the connection is closed), 413 body too large, 431 head too "
             "large.");
  for (std::size_t i = 0; i < sums.refused.size(); ++i) {
    const std::string code = std::to_string(ThreadMetrics::kRefusalStatuses[i]);
    out.Sample("cardbot_http_refused_total", {{"code", code}}, sums.refused[i]);
  }
  // The counts of different threads are read one after the other: clamp a moment's skew.
  const std::uint64_t open = sums.accepted > sums.closed ? sums.accepted - sums.closed : 0;
  out.Family("cardbot_http_connections_open", "gauge",
             "Client connections open on the service port.");
  out.Sample("cardbot_http_connections_open", {}, open);
  out.Family("cardbot_http_connections_idle", "gauge",
             "Kept-alive connections waiting for their next request.");
  out.Sample("cardbot_http_connections_idle", {},
             std::min<std::uint64_t>(open, std::uint64_t(std::max<std::int64_t>(sums.idle, 0))));
}

void WriteWebhook(MetricsText& out, const ServiceSums& sums) {
  out.Family("cardbot_webhook_bodies_total", "counter",
             "Webhook bodies by outcome: answered, signature_refused, body_refused, not_stored.");
  for (std::size_t i = 0; i < sums.bodies.size(); ++i) {
    out.Sample("cardbot_webhook_bodies_total", {{"outcome", line::kBodyOutcomes[i]}},
               sums.bodies[i]);
  }
  out.Family("cardbot_webhook_events_total", "counter",
             "Events of answered webhook bodies, by type (other: a type not known).");
  for (std::size_t i = 0; i < sums.events.size(); ++i) {
    if (sums.events[i] == 0) continue;
    out.Sample("cardbot_webhook_events_total", {{"type", line::kEventTypes[i]}}, sums.events[i]);
  }
  out.Family("cardbot_event_tasks_queued", "gauge",
             "Per-event tasks waiting on the I/O threads now.");
  out.Sample("cardbot_event_tasks_queued", {}, sums.queued);
  out.Family("cardbot_event_task_pushbacks_total", "counter",
             "Times a webhook filled an I/O thread's task queue to its bound, holding back its "
             "connections.");
  out.Sample("cardbot_event_task_pushbacks_total", {}, sums.pushbacks);
}

void WriteDraining(MetricsText& out, const web::Server& service) {
  out.Family("cardbot_draining", "gauge",
             "1 while the service drains before it ends (/ready answers 503), else 0.");
  out.Sample("cardbot_draining", {}, std::uint64_t(service.Draining() ? 1 : 0));
}

// A counter family with one sample per name, labelled `label`.
template <std::size_t N>
void CounterFamily(MetricsText& out, std::string_view name, std::string_view help,
                   std::string_view label, const std::array<const char*, N>& names,
                   const std::array<std::uint64_t, N>& values) {
  out.Family(name, "counter", help);
  for (std::size_t i = 0; i < N; ++i) out.Sample(name, {{label, names[i]}}, values[i]);
}

void WriteTls(MetricsText& out, const ServiceSums& sums, const web::TlsContext& tls) {
  CounterFamily(out, "cardbot_tls_handshakes_total",
                "TLS handshakes on the service port by outcome: full, resumed (from a ticket), "
                "failed, incomplete (the client left or the time-out cut it).",
                "outcome", web::kTlsOutcomes, sums.tls_handshakes);
  CounterFamily(out, "cardbot_tls_handshake_versions_total",
                "TLS handshakes done on the service port, by protocol version.", "version",
                web::kTlsVersions, sums.tls_versions);
  out.Family("cardbot_tls_errors_total", "counter",
             "TLS connections closed by a fatal error after their handshake: a record that does "
             "not decrypt, a message out of place.");
  out.Sample("cardbot_tls_errors_total", {}, sums.tls_errors);
  out.Family("cardbot_tls_certificate_expiry_timestamp_seconds", "gauge",
             "When the certificate that new handshakes get expires, in seconds since 1970.");
  out.Sample("cardbot_tls_certificate_expiry_timestamp_seconds", {},
             std::uint64_t(std::max<std::int64_t>(tls.NotAfter(), 0)));
  out.Family("cardbot_tls_reload_failures_total", "counter",
             "Changed certificate or key files that still did not load after standing still "
             "for 10 s; the pair in use stays.");
  out.Sample("cardbot_tls_reload_failures_total", {}, tls.ReloadFailures());
}

void WriteEventStore(MetricsText& out, const lineobj::StoreFigures& figures) {
  const std::pair<const char*, const char*> kinds[] = {
      {"cardbot_event_store_commits_total", "Batches of webhook events committed."},
      {"cardbot_event_store_commit_failures_total",
       "Batches whose commit failed or took over its bound: their bodies got 503."},
      {"cardbot_event_store_events_stored_total", "Webhook events committed."},
      {"cardbot_event_store_repeats_total",
       "Webhook events found stored already (a redelivery): answered, not run again."},
      {"cardbot_event_store_claimed_total",
       "Events claimed from a process whose lease lapsed, to run here."},
      {"cardbot_event_store_retries_total", "Runs that threw and are run again after a pause."},
      {"cardbot_event_store_set_aside_total",
       "Events set aside as failed after their last attempt (event_queue.failed_at)."},
  };
  const std::uint64_t values[] = {figures.commits, figures.commit_failures, figures.stored,
                                  figures.repeats, figures.claimed,         figures.retried,
                                  figures.set_aside};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    out.Family(kinds[i].first, "counter", kinds[i].second);
    out.Sample(kinds[i].first, {}, values[i]);
  }
}

void WriteBuildInfo(MetricsText& out) {
  out.Family("cardbot_build_info", "gauge",
             "The version and commit of the running build, as labels; always 1.");
  out.Sample("cardbot_build_info", {{"version", CARDBOT_VERSION}, {"commit", CARDBOT_COMMIT}},
             std::uint64_t{1});
}

void WritePool(MetricsText& out, const pg::Pool& pool) {
  const pg::PoolStats stats = pool.Stats();
  out.Family("cardbot_db_connections_open", "gauge", "Database connections open, in use or idle.");
  out.Sample("cardbot_db_connections_open", {}, std::uint64_t(stats.open));
  out.Family("cardbot_db_connections_in_use", "gauge",
             "Database connections leased to a caller (or being opened for one).");
  out.Sample("cardbot_db_connections_in_use", {}, std::uint64_t(stats.in_use));
  out.Family("cardbot_db_waits_total", "counter",
             "Leases that waited for a connection because the pool was at its open limit.");
  out.Sample("cardbot_db_waits_total", {}, stats.waits);
}

}  // namespace

void WriteDatabaseHealth(MetricsText& out, const Health& health, Health::Clock::time_point now) {
  if (!health.at) return;
  out.Family("cardbot_database_up", "gauge",
             "1 when the last check of the database had \"select 1\" answered within 1 s, else "
             "0. The webhook's path does not use the database; /ready does not follow it.");
  out.Sample("cardbot_database_up", {}, std::uint64_t(health.up ? 1 : 0));
  out.Family("cardbot_database_check_age_seconds", "gauge",
             "Seconds since the last check of the database ended (or passed its deadline); one "
             "check starts every second.");
  out.Sample("cardbot_database_check_age_seconds", {},
             std::chrono::duration<double>(std::max(now - *health.at, Health::Clock::duration(0)))
                 .count());
}

void WriteServiceMetrics(MetricsText& out, const Sources& sources) {
  WriteBuildInfo(out);
  if (sources.service != nullptr) {
    static const std::vector<std::string> kNoRoutes;
    const std::vector<std::string>& routes =
        sources.routes != nullptr ? sources.routes->RouteSlots() : kNoRoutes;
    ServiceSums sums;
    sources.service->VisitIoThreads(
        [&](const web::IoThread& thread) { AddThread(sums, thread, routes.size()); });
    WriteRequests(out, sums, routes);
    WriteServer(out, sums);
    WriteWebhook(out, sums);
    WriteDraining(out, *sources.service);
    if (const web::TlsContext* tls = sources.service->Tls()) WriteTls(out, sums, *tls);
  }
  if (sources.pool != nullptr) WritePool(out, *sources.pool);
  if (sources.store != nullptr) WriteEventStore(out, sources.store->Figures());
}

}  // namespace monitor
