#include "router/monitor/monitor.hpp"

#include <utility>

#include "router/monitor/metrics_text.hpp"
#include "router/monitor/process_metrics.hpp"
#include "router/monitor/service_metrics.hpp"
#include "utils/log.hpp"
#include "web/recovery.hpp"

namespace monitor {
namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

const std::string kTimeoutReason =
    "database: no answer within " + std::to_string(kDatabaseCheckTimeout.count()) + "s";

// The database's check: "select 1" on a connection of the check's own, so that a pool at its
// bound or a server that hangs holds no lease for long.
HealthWatch::Check DatabaseCheck(const std::shared_ptr<pg::Pool>& pool, lineobj::EventStore* store) {
  if (pool == nullptr) {
    return [](HealthWatch::Clock::time_point) -> std::optional<std::string> {
      return "database: no connection pool";
    };
  }
  auto check = std::make_shared<pg::HealthCheck>(pool->Url());
  return [check, store](HealthWatch::Clock::time_point deadline) -> std::optional<std::string> {
    pg::Status failed = check->Run(deadline);
    if (failed && store != nullptr) store->NoteFailure();
    if (failed && failed->timed_out) return kTimeoutReason;
    return DatabaseReason(failed ? std::optional<std::string>(failed->text) : std::nullopt);
  };
}

void AnswerReady(web::Context& c, const Sources& sources) {
  std::optional<std::string> not_ready;
  if (sources.service != nullptr) not_ready = NotReady(*sources.service, sources.store);
  if (not_ready) {
    c.Data(503, kTextType, std::move(*not_ready));
  } else {
    c.Data(200, kTextType, "ready");
  }
}

void AnswerLive(web::Context& c, const Sources& sources) {
  std::optional<std::string> stalled;
  if (sources.service != nullptr) stalled = Stalled(*sources.service, kLiveDeadline);
  if (stalled) {
    c.Data(503, kTextType, std::move(*stalled));
  } else {
    c.Data(200, kTextType, "live");
  }
}

// What the /metrics page reads: the service, the process and the database's health.
struct PageSources {
  const Sources& sources;
  ProcessReader& process;
  const HealthWatch& database;
};

// The /metrics page: the service's figures and the process's, in the Prometheus text format.
std::string MetricsPage(const PageSources& page) {
  MetricsText out;
  WriteServiceMetrics(out, page.sources);
  WriteDatabaseHealth(out, page.database.Last(), HealthWatch::Clock::now());
  WriteProcessMetrics(out, page.process.Read());
  return out.Text();
}

// The engine of the monitoring listener: GET /ready, /live and /metrics, with recovery and
// without an access log. What `page` names must outlive it.
std::unique_ptr<web::Engine> NewMonitorEngine(PageSources page) {
  auto engine = std::make_unique<web::Engine>();
  engine->Use(web::Recovery());
  const Sources& sources = page.sources;
  engine->GET("/ready", {[&sources](web::Context& c) { AnswerReady(c, sources); }});
  engine->GET("/live", {[&sources](web::Context& c) { AnswerLive(c, sources); }});
  engine->GET("/metrics", {[page](web::Context& c) {
                c.Data(200, kMetricsContentType, MetricsPage(page));
              }});
  return engine;
}

}  // namespace

bool Wanted(const config::Monitor& settings) { return settings.Port != 0; }

std::string ListenAddress(const config::Monitor& settings) {
  std::string host = settings.Host.empty() ? "127.0.0.1" : settings.Host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(settings.Port);
}

Monitor::Monitor(Sources sources)
    : sources_(std::move(sources)),
      database_(DatabaseCheck(sources_.pool, sources_.store), {.timeout = kDatabaseCheckTimeout}, kTimeoutReason),
      engine_(NewMonitorEngine({sources_, process_, database_})) {}

utils::Result<std::unique_ptr<Monitor>> Monitor::Start(const config::Monitor& settings,
                                                       Sources sources,
                                                       const web::ServerSettings& server,
                                                       std::optional<int> inherited) {
  std::unique_ptr<Monitor> monitor(new Monitor(std::move(sources)));
  auto listening = web::ListenOrAdopt(*monitor->engine_, inherited, ListenAddress(settings),
                                      "monitor.port", settings.Port, MonitorServerSettings(server));
  if (!listening) return listening.error();
  monitor->server_ = std::move(*listening);
  const std::string host = monitor->server_->Host();
  monitor->host_ = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The first scrape finds the database's word, not "not checked yet".
  monitor->database_.AwaitFirstWord();
  monitor->thread_ = std::thread([self = monitor.get()] {
    utils::Error failure = self->server_->Serve();
    if (!self->stopping_) utils::Fatal(failure.text);
  });
  return monitor;
}

Monitor::~Monitor() {
  stopping_ = true;
  if (server_ != nullptr) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Stalled(const web::Server& service,
                                   std::chrono::steady_clock::duration deadline) {
  std::chrono::steady_clock::duration longest{0};
  service.VisitIoThreads(
      [&longest](const web::IoThread& thread) { longest = std::max(longest, thread.SinceBeat()); });
  if (longest <= deadline) return std::nullopt;
  return "stalled: an I/O thread made no progress for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(longest).count()) + "s";
}

std::optional<std::string> NotReady(const web::Server& service, const lineobj::EventStore* store) {
  // The listener closes only in a drain (a failure ends the process), so serving and not
  // draining is accepting.
  if (service.Draining()) return "draining";
  if (store != nullptr && store->FailedWithin(kStoreFailureWindow)) {
    return "events: the database failed within " + std::to_string(kStoreFailureWindow.count()) + "s";
  }
  return Stalled(service, kReadyDeadline);
}

web::ServerSettings MonitorServerSettings(const web::ServerSettings& service) {
  web::ServerSettings own = service;
  own.threads = 1;
  // A bound on connections, and a queue long enough that a probe's connection is not dropped
  // while clients that are cut reconnect at once (128 dropped probes' SYNs for a second or
  // three beside 600 such clients); a burst beyond the bound is refused at once, or makes room.
  own.backlog = 4096;
  own.connection_limit = 512;
  // At the bound, the connection that has waited longest for a request makes room: probes get
  // through however many clients hold connections and send nothing.
  own.evict_idle_at_limit = true;
  // A prober that gave up is owed no answer, and a kept-alive one reconnects cheaply.
  own.drop_abandoned = true;
  own.idle_timeout = std::chrono::seconds(10);
  // A probe or a scrape is one short GET sent at once: a connection that sends nothing, or
  // sends slowly, holds its place for seconds, not the service port's minute.
  own.head_timeout = kMonitorHeadTimeout;
  own.body_timeout = kMonitorHeadTimeout;
  return own;
}

std::string Monitor::Address() const { return host_ + ":" + std::to_string(server_->Port()); }

}  // namespace monitor
