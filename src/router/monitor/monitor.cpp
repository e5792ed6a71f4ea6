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

// The check behind /ready: the pool answers "select 1".
Readiness::Check DatabaseCheck(std::shared_ptr<pg::Pool> pool) {
  return [pool = std::move(pool)]() -> std::optional<std::string> {
    if (pool == nullptr) return "database: no connection pool";
    pg::Result<std::int64_t> one = pool->QueryInt64("select 1");
    return DatabaseReason(one ? std::nullopt : std::optional<std::string>(one.error().text));
  };
}

}  // namespace

std::string MetricsPage(const Sources& sources) {
  MetricsText out;
  WriteServiceMetrics(out, sources);
  WriteProcessMetrics(out, ReadProcessFigures());
  return out.Text();
}

bool Wanted(const config::Monitor& settings) { return settings.Port != 0; }

std::string ListenAddress(const config::Monitor& settings) {
  std::string host = settings.Host.empty() ? "127.0.0.1" : settings.Host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(settings.Port);
}

std::unique_ptr<web::Engine> NewMonitorEngine(Readiness& readiness, const Sources& sources) {
  auto engine = std::make_unique<web::Engine>();
  engine->Use(web::Recovery());
  engine->GET("/ready", {[&readiness](web::Context& c) {
                Verdict verdict = readiness.Probe();
                if (verdict.ready) {
                  c.Data(200, kTextType, "ready");
                } else {
                  c.Data(503, kTextType, std::move(verdict.reason));
                }
              }});
  engine->GET("/live", {[](web::Context& c) { c.Data(200, kTextType, "live"); }});
  engine->GET("/metrics", {[&sources](web::Context& c) {
                c.Data(200, kMetricsContentType, MetricsPage(sources));
              }});
  return engine;
}

Monitor::Monitor(Sources sources)
    : sources_(std::move(sources)),
      readiness_(DatabaseCheck(sources_.pool), kReadyTimeout,
                 "database: no answer within " + std::to_string(kReadyTimeout.count()) + "s"),
      engine_(NewMonitorEngine(readiness_, sources_)) {}

utils::Result<std::unique_ptr<Monitor>> Monitor::Start(const config::Monitor& settings,
                                                       Sources sources,
                                                       const web::ServerSettings& server) {
  std::unique_ptr<Monitor> monitor(new Monitor(std::move(sources)));
  web::ServerSettings own = server;
  own.threads = 1;
  const std::string address = ListenAddress(settings);
  auto listening = web::Server::Listen(*monitor->engine_, address, own);
  if (!listening) return listening.error();
  monitor->server_ = std::move(*listening);
  monitor->host_ = address.substr(0, address.rfind(':'));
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

std::string Monitor::Address() const { return host_ + ":" + std::to_string(server_->Port()); }

}  // namespace monitor
