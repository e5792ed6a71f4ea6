#include <chrono>
#include <cstdlib>
#include <string_view>
#include <memory>
#include <string>

#include "models/db.hpp"
#include "models/event_store.hpp"
#include "modules/cmd/dbtool.hpp"
#include "modules/config/config.hpp"
#include "modules/options/options.hpp"
#include "router/monitor/monitor.hpp"
#include "router/routes/routes.hpp"
#include "utils/limits.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/stop_signals.hpp"
#include "web/inherited_sockets.hpp"
#include "web/io_thread.hpp"
#include "web/server.hpp"
#include "web/tls_context.hpp"

namespace {

// The service port's TLS when the configuration names a certificate and key, else null; a
// failure takes the fatal path. Paths are resolved as the configuration's own path is.
std::shared_ptr<const web::TlsContext> StartTls(const config::Tls& tls) {
  if (tls.Cert.empty() && tls.Key.empty()) return nullptr;
  if (tls.Cert.empty() || tls.Key.empty()) utils::Fatal("tls: cert and key are both needed");
  auto started = web::TlsContext::Start({utils::ParsePath(tls.Cert), utils::ParsePath(tls.Key)});
  if (!started) utils::Fatal(started.error().text);
  const web::CertificatePair& pair = (*started)->Current()->Pair();
  if (!pair.Warning().empty()) utils::LogLine(pair.Warning());
  return *started;
}

// The durable store of webhook events when the configuration asks for it (events.store:
// database), else none; a failure to start it (no tables: -dbtool) takes the fatal path.
// CARDBOT_EVENTS_CLAIM=0 starts one that never claims another process's events, for a copy of
// the service that only deploys the schema (cardbot-deploy).
std::unique_ptr<models::EventStore> StartEventStore(const config::Config& config, pg::Pool& db) {
  if (!config::StoresInDatabase(config.Events)) return nullptr;
  models::EventStoreSettings settings = models::StoreSettingsOf(config, db.Url());
  settings.handler = lineobj::HandleEvent;
  const char* claim = std::getenv("CARDBOT_EVENTS_CLAIM");
  settings.claims = claim == nullptr || std::string_view(claim) != "0";
  auto started = models::EventStore::Start(std::move(settings));
  if (!started) {
    db.Close();
    utils::Fatal(started.error().text);
  }
  return std::move(*started);
}

}  // namespace

namespace {

// How long a stop may take beyond the drain's own bound: the threads' last writes and the end.
constexpr std::chrono::milliseconds kEndAllowance{500};
// How long an end at once waits for the I/O threads to write what they gathered.
constexpr std::chrono::milliseconds kFlushAllowance{100};

web::DrainPlan DrainPlanOf(const config::Shutdown& shutdown) {
  return {.delay = std::chrono::seconds(shutdown.Delay),
          .grace = std::chrono::seconds(shutdown.Grace)};
}

}  // namespace

int main(int argc, char** argv) {
  // Initialisation: the command line; an error or a request for help ends the process (2).
  options::RegFlag(argc, argv);
  // The listening sockets a service manager passed, which outlive a restart of the service.
  utils::Result<web::InheritedSockets> inherited = web::TakeInheritedSockets();
  if (!inherited) utils::Fatal(inherited.error().text);
  if (utils::Status error = utils::RaiseOpenFileLimit()) utils::LogLine(error->text);

  // Start-up: every failure from here on takes the fatal path (1).
  if (utils::Status error = config::LoadConfig({options::CurrentOptions.Config})) {
    utils::Fatal(error->text);
  }
  // Before the deployment, so that a certificate that cannot serve stops the start at once.
  std::shared_ptr<const web::TlsContext> tls = StartTls(config::CurrentConfig.Tls);
  // The deployment runs on a pool of its own and comes before serving, not instead of it.
  if (options::CurrentOptions.DBTool) cmd::DBTool();

  std::shared_ptr<pg::Pool> db = models::NewDB();
  std::unique_ptr<models::EventStore> store = StartEventStore(config::CurrentConfig, *db);

  // The webhook's per-event tasks run on the I/O thread that read their body, after its
  // answer: the per-event handler never blocks (see line::LineWebhook).
  web::IoThreadExecutor events;
  std::unique_ptr<web::Engine> engine = routes::NewEngine();
  routes::SetRoutes(*engine, events, store.get());

  // Listen on the service port, then on the monitoring port when the configuration names one
  // (or the service manager passed its socket).
  const web::ServerSettings settings;
  web::ServerSettings service_settings = settings;
  service_settings.tls = tls;
  auto server = web::ListenOrAdopt(*engine, inherited->service,
                                   ":" + std::to_string(config::CurrentConfig.Port), "port",
                                   config::CurrentConfig.Port, service_settings);
  if (!server) {
    db->Close();
    utils::Fatal(server.error().text);
  }
  // Before any thread starts: a stop signal drains the server; a second one ends at once.
  const web::DrainPlan plan = DrainPlanOf(config::CurrentConfig.Shutdown);
  utils::StopSignals signals({
      .stop =
          [&server, plan](int signal) {
            utils::LogLine(utils::SignalName(signal) + ": draining");
            return (*server)->Drain(plan) + kEndAllowance;
          },
      .now = [&server] { (*server)->FlushAndHold(kFlushAllowance); },
  });
  std::unique_ptr<monitor::Monitor> watch;
  if (monitor::Wanted(config::CurrentConfig.Monitor) || inherited->monitor) {
    auto started = monitor::Monitor::Start(
        config::CurrentConfig.Monitor,
        {.pool = db, .service = server->get(), .routes = engine.get(), .store = store.get()},
        settings,
        inherited->monitor);
    if (!started) {
      db->Close();
      utils::Fatal(started.error().text);
    }
    watch = std::move(*started);
    utils::LogLine("Monitoring on http://" + watch->Address());
  } else if (plan.delay.count() > 0) {
    utils::LogLine(
        "warning: shutdown.delay is set but there is no monitor section: no probe "
        "will see the drain");
  }

  if (tls) {
    const web::CertificatePair& pair = tls->Current()->Pair();
    utils::LogLine("TLS on the service port: certificate " + pair.Subject() + ", expires " +
                   web::UtcText(pair.NotAfter()));
  }
  // Serve until the server fails, or until a stop signal's drain has ended: then end by that
  // signal, the monitoring listener with the process.
  // Scripts wait for this line by its prefix; the scheme tells the operator what the port speaks.
  utils::LogLine(std::string("Listening and serving ") + (tls ? "HTTPS" : "HTTP") + " on " +
                 (*server)->Address());
  utils::Error failure = (*server)->Serve();
  // The bodies and their runs have ended: what they left is committed and marked.
  if (store) store->Stop();
  db->Close();
  if (int signal = signals.Received(); signal != 0 && (*server)->Draining()) {
    utils::StopSignals::EndBy(signal);
  }
  utils::Fatal(failure.text);
}
