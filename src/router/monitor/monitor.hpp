#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "modules/config/config.hpp"
#include "pg/pg.hpp"
#include "router/monitor/process_metrics.hpp"
#include "router/monitor/health_watch.hpp"
#include "utils/result.hpp"
#include "modules/lineobj/event_store.hpp"
#include "web/engine.hpp"
#include "web/server.hpp"
#include "web/server_settings.hpp"

// The monitoring listener: a port of its own, apart from the service's, for a load balancer's
// probes (/ready, /live) and a Prometheus server's scrapes (/metrics).
namespace monitor {

/// What the monitoring listener reports on.
struct Sources {
  /// The service's database pool: /metrics reports its figures and the database's health.
  std::shared_ptr<pg::Pool> pool;
  /// The service's server, whose I/O threads /metrics sums; none when only the process is watched.
  const web::Server* service = nullptr;
  /// The service's engine, whose route slots name the request counters' routes.
  const web::Engine* routes = nullptr;
  /// The durable store of webhook events, when it is on: /ready then also asks whether the
  /// database failed lately, since an acknowledgement waits for it.
  lineobj::EventStore* store = nullptr;
};

/// With the durable store, how recent a failed commit or check of the database keeps /ready
/// at 503.
inline constexpr std::chrono::seconds kStoreFailureWindow{2};

/// How long a check of the database waits for its answer.
inline constexpr std::chrono::seconds kDatabaseCheckTimeout{1};

/// How long an I/O thread of the service may go without a heartbeat before /ready fails: past
/// the platform's time-out for a webhook's answer (one to two seconds), so that a thread held
/// that long fails its webhooks anyway; well above a beat's interval (1 s) plus a busy turn.
inline constexpr std::chrono::seconds kReadyDeadline{3};

/// How long an I/O thread of the service may go without a heartbeat before /live fails. A busy
/// thread's longest turn (a run of 128 per-event tasks, a burst of ready connections, a slow
/// write of gathered output) takes milliseconds, at worst a fraction of a second, so 10 s is
/// far above it; a liveness probe gives up after about 30 s (Kubernetes: 3 failures 10 s
/// apart), so 10 s is far below that, and a stuck thread is restarted within the probe's
/// patience instead of never.
inline constexpr std::chrono::seconds kLiveDeadline{10};

/// Why /live fails: the first I/O thread of `service` whose last heartbeat is older than
/// `deadline` ("stalled: an I/O thread made no progress for 12s"); nothing while all beat.
std::optional<std::string> Stalled(const web::Server& service,
                                   std::chrono::steady_clock::duration deadline);

/// Why /ready fails, nothing while this replica can acknowledge webhooks: it drains
/// ("draining"), or an I/O thread of `service` has not beaten for kReadyDeadline ("stalled:
/// ..."). The database is not asked: the webhook's path does not use it, unless the durable
/// `store` is on, whose failed commit or check within kStoreFailureWindow fails it too
/// ("events: the database failed within 2s").
std::optional<std::string> NotReady(const web::Server& service,
                                    const lineobj::EventStore* store = nullptr);

/// How long the monitoring listener waits for a request's head (and body) to come whole.
inline constexpr std::chrono::seconds kMonitorHeadTimeout{3};

/// The bounds of the monitoring listener beside the service's: a burst of connections must not
/// keep a probe waiting, nor take the descriptors the service port needs.
web::ServerSettings MonitorServerSettings(const web::ServerSettings& service);

/// Whether the `monitor` section asks for a listener: a port other than 0.
bool Wanted(const config::Monitor& settings);

/// The address to listen on: HOST:PORT, the host 127.0.0.1 unless the section names one (an
/// IPv6 literal is put in brackets).
std::string ListenAddress(const config::Monitor& settings);

/// The listener with its engine and its one I/O thread; it serves from Start until it is
/// destroyed.
class Monitor {
 public:
  /// Listens on ListenAddress(settings) with the bounds and time-outs of `settings` (on one I/O
  /// thread) and serves on a thread of its own. The error is the server's ("listen tcp
  /// 127.0.0.1:9102: bind: Address already in use"). A later failure of the listener ends the
  /// process through the fatal path with the server's text, as the service port's does.
  /// With `inherited`, a socket the service manager passed, it serves there instead (a
  /// `monitor.port` of another port gets a warning line).
  static utils::Result<std::unique_ptr<Monitor>> Start(const config::Monitor& settings,
                                                       Sources sources,
                                                       const web::ServerSettings& server,
                                                       std::optional<int> inherited = {});
  /// Stops serving and waits for the listener's thread.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  /// HOST:PORT as it listens (the port the system picked when the section's was 0 in tests).
  std::string Address() const;

 private:
  explicit Monitor(Sources sources);

  Sources sources_;
  ProcessReader process_;
  HealthWatch database_;
  std::unique_ptr<web::Engine> engine_;
  std::unique_ptr<web::Server> server_;
  std::string host_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace monitor
