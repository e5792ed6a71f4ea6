#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace web {

class TlsContext;

/// The default task bound (ServerSettings::task_bound): ten bodies of 128 events each.
inline constexpr std::size_t kDefaultTaskBound = 1280;

/// Settings of the HTTP server (web::Server) and of its sessions. The defaults are the production
/// values; tests shorten the time-outs.
struct ServerSettings {
  /// I/O threads; 0 means one per core that the process may run on.
  unsigned threads = 0;
  /// Longest time for a TLS handshake, from accepting. A client on a slow mobile link needs two
  /// round trips of a second or two at worst, so ten seconds leaves it room several times over;
  /// waiting as long as for a request's head would let a flood of stalled ClientHellos hold
  /// their connections six times as long, at about 46 KB each (OpenSSL's SSL and the half
  /// record).
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  /// Longest time to receive a request's head, from its first byte (or from accepting).
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(60);
  /// Longest pause between two reads of a request's body.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  /// Longest wait for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  /// Longest time to hand one answer to a client that does not read it.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  /// Largest request head (request line and fields); beyond it the answer is 431.
  std::size_t header_limit = 64 * 1024;
  /// Largest request body; beyond it the answer is 413.
  std::size_t body_limit = 1024 * 1024;
  /// Length of the listen queue of a socket the server binds itself; 0: the system's largest.
  int backlog = 0;
  /// Most connections open at once; one accepted beyond it is closed at once, unanswered.
  /// 0: no bound but the open-file limit.
  std::size_t connection_limit = 0;
  /// Whether a connection accepted at connection_limit makes room by ending the connection of
  /// its I/O thread that has waited longest for a request of which nothing came, instead of
  /// being closed itself: for a port whose probes must get through however many clients hold
  /// connections open and send nothing. One is closed still when its thread has none waiting.
  bool evict_idle_at_limit = false;
  /// Per-event tasks waiting on one I/O thread (web::TaskQueue) at which its connections read
  /// no further request until the tasks have made room; at least one.
  std::size_t task_bound = kDefaultTaskBound;
  /// Whether a request whose client has closed its connection before the request ran is
  /// dropped unanswered, instead of run for nobody.
  bool drop_abandoned = false;
  /// With a context, the port speaks HTTPS only, with the certificate it serves at each
  /// handshake; without, plain HTTP.
  std::shared_ptr<const TlsContext> tls = nullptr;
};

}  // namespace web
