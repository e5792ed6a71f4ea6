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
#include "web/inherited_sockets.hpp"
#include "web/io_thread.hpp"
#include "web/server.hpp"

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
  // The deployment runs on a pool of its own and comes before serving, not instead of it.
  if (options::CurrentOptions.DBTool) cmd::DBTool();

  std::shared_ptr<pg::Pool> db = models::NewDB();

  // The webhook's per-event tasks run on the I/O thread that read their body, after its
  // answer: the per-event handler never blocks (see line::LineWebhook).
  web::IoThreadExecutor events;
  std::unique_ptr<web::Engine> engine = routes::NewEngine();
  routes::SetRoutes(*engine, events);

  // Listen on the service port, then on the monitoring port when the configuration names one
  // (or the service manager passed its socket).
  const web::ServerSettings settings;
  auto server = web::ListenOrAdopt(*engine, inherited->service,
                                   ":" + std::to_string(config::CurrentConfig.Port), "port",
                                   config::CurrentConfig.Port, settings);
  if (!server) {
    db->Close();
    utils::Fatal(server.error().text);
  }
  // Before any thread starts: SIGTERM and SIGINT first write what the I/O threads gathered.
  web::FlushOnTermination flush_on_termination(**server);
  std::unique_ptr<monitor::Monitor> watch;
  if (monitor::Wanted(config::CurrentConfig.Monitor) || inherited->monitor) {
    auto started = monitor::Monitor::Start(
        config::CurrentConfig.Monitor,
        {.pool = db, .service = server->get(), .routes = engine.get()}, settings,
        inherited->monitor);
    if (!started) {
      db->Close();
      utils::Fatal(started.error().text);
    }
    watch = std::move(*started);
    utils::LogLine("Monitoring on http://" + watch->Address());
  }

  // Serve until the server fails.
  utils::LogLine("Listening and serving HTTP on " + (*server)->Address());
  utils::Error failure = (*server)->Serve();
  db->Close();
  utils::Fatal(failure.text);
}
