#include <memory>
#include <string>

#include "models/db.hpp"
#include "modules/cmd/dbtool.hpp"
#include "modules/config/config.hpp"
#include "modules/options/options.hpp"
#include "router/monitor/monitor.hpp"
#include "router/routes/routes.hpp"
#include "utils/limits.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  // Initialisation: the command line; an error or a request for help ends the process (2).
  options::RegFlag(argc, argv);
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

  // The webhook's per-event tasks run on the I/O thread that read their body, after its
  // answer: the per-event handler never blocks (see line::LineWebhook).
  web::IoThreadExecutor events;
  std::unique_ptr<web::Engine> engine = routes::NewEngine();
  routes::SetRoutes(*engine, events);

  // Listen on the service port, then on the monitoring port when the configuration names one.
  const web::ServerSettings settings;
  web::ServerSettings service_settings = settings;
  service_settings.tls = tls;
  auto server = web::Server::Listen(
      *engine, std::string(":").append(std::to_string(config::CurrentConfig.Port)),
      service_settings);
  if (!server) {
    db->Close();
    utils::Fatal(server.error().text);
  }
  // Before any thread starts: SIGTERM and SIGINT first write what the I/O threads gathered.
  web::FlushOnTermination flush_on_termination(**server);
  std::unique_ptr<monitor::Monitor> watch;
  if (monitor::Wanted(config::CurrentConfig.Monitor)) {
    auto started = monitor::Monitor::Start(
        config::CurrentConfig.Monitor,
        {.pool = db, .service = server->get(), .routes = engine.get()}, settings);
    if (!started) {
      db->Close();
      utils::Fatal(started.error().text);
    }
    watch = std::move(*started);
    utils::LogLine("Monitoring on http://" + watch->Address());
  }

  // Serve until the server fails.
  if (tls) {
    const web::CertificatePair& pair = tls->Current()->Pair();
    utils::LogLine("TLS on the service port: certificate " + pair.Subject() + ", expires " +
                   web::UtcText(pair.NotAfter()));
  }
  utils::LogLine("Listening and serving HTTP on " + (*server)->Address());
  utils::Error failure = (*server)->Serve();
  db->Close();
  utils::Fatal(failure.text);
}
