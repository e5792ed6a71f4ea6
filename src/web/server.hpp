#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"
#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/response_writer.hpp"
#include "web/server_settings.hpp"
#include "web/session.hpp"
#include "web/tls_context.hpp"

namespace web {

/// How a drain (Server::Drain) goes beyond the quick one, where both are zero.
struct DrainPlan {
  /// First: go on accepting and serving, every answer closing its connection, while load
  /// balancers notice that the service drains.
  std::chrono::milliseconds delay{0};
  /// Then, the listener closed: wait up to this long for requests being read to come whole.
  std::chrono::milliseconds grace{0};
};

/// The HTTP/1.x server of an engine: one listener coroutine that accepts and hands each
/// connection, round robin, to one of a fixed set of I/O threads, each with an io_context of
/// its own, where a session coroutine serves it.
class Server {
 public:
  /// An accepted connection, whose executor is its io_context's own: a pointer, where the
  /// general executor takes 56 bytes in the socket and in every wait it starts.
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;

  /// Binds and listens on `address` (":port", or "host:port" with an IP literal; ":0" lets the
  /// system pick a port). Without a host it listens on all IPv6 and IPv4 addresses, or on all
  /// IPv4 addresses when IPv6 is missing. The error text reads "listen tcp ADDRESS: STEP: REASON".
  static utils::Result<std::unique_ptr<Server>> Listen(const Engine& engine,
                                                       std::string_view address,
                                                       const ServerSettings& settings);
  /// Serves on `descriptor`, a listening TCP socket that was opened elsewhere (one a service
  /// manager passed), which the server owns from then on. Address() is ":PORT" of that socket.
  static utils::Result<std::unique_ptr<Server>> Adopt(const Engine& engine, int descriptor,
                                                      const ServerSettings& settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port it listens on.
  unsigned short Port() const;
  /// ":PORT", the address as an operator would type it.
  std::string Address() const;
  /// The local address it listens on ("0.0.0.0", "::", "127.0.0.1", ...).
  std::string Host() const;
  /// The port's TLS, null when it speaks plain HTTP.
  const TlsContext* Tls() const { return settings_.tls.get(); }

  /// Serves on the I/O threads (the calling one among them) until Stop() or a failure of the
  /// listener, and returns the reason.
  utils::Error Serve();
  /// Makes Serve() return soon; callable from any thread.
  void Stop();

  /// How long after the grace a drain waits at most for answers and per-event tasks.
  static constexpr std::chrono::milliseconds kDrainBound{1000};
  /// Begins a drain, in the shape of Go's http.Server.Shutdown, and returns at once with the
  /// longest it takes (delay + grace + kDrainBound); Serve() returns once it has ended. From
  /// now on every answer closes its connection; after `plan.delay` the listener closes, and
  /// connections that wait for a request of which nothing came end; requests being read are
  /// cut, at once or once `plan.grace` has passed; every request read whole is answered, every
  /// per-event task queued runs and every gathered line is written. Writes a line to standard
  /// error at each step and at the end ("drained in N ms", and what was cut). Callable from
  /// any thread, once; later calls only return the bound.
  std::chrono::milliseconds Drain(DrainPlan plan);
  /// Whether a drain has begun. Readable from any thread.
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  /// Has every I/O thread write what it gathered for standard output and then serve nothing
  /// more, waiting at most `limit` for them; for a process about to end at once, so that no
  /// answer that went out loses its access-log line. Callable from any thread.
  void FlushAndHold(std::chrono::milliseconds limit);

  /// Calls `visit` with each I/O thread's owner, from any thread, while the server lives: for
  /// readers of what other threads may read of it (IoThread::Metrics, IoThread::Slot,
  /// TaskQueue::PushBacks).
  template <class Visit>
  void VisitIoThreads(Visit&& visit) const {
    for (const auto& worker : workers_) visit(std::as_const(worker->thread));
  }

 private:
  // One I/O thread: the owner of its loop and of what it keeps, and what its sessions share.
  struct Worker {
    Worker(const Engine& engine, const ServerSettings& settings)
        : thread(settings.task_bound, engine.ThreadSlots()), env{engine, settings, thread} {}
    IoThread thread;
    SessionEnv env;
    TlsContext::Cache tls;  // the TLS context this thread's new connections use
  };
  struct DrainState;

  Server(const Engine& engine, const ServerSettings& settings);
  static std::vector<std::unique_ptr<Worker>> MakeWorkers(const Engine& engine,
                                                          const ServerSettings& settings);
  utils::Status Open(std::string_view address);
  boost::asio::awaitable<void> AcceptLoop();
  // Accepts the connections ready on the socket, each for the next worker in turn (`next`);
  // returns the error that stopped it, none once no more is ready.
  boost::system::error_code AcceptReady(boost::asio::ip::tcp protocol, std::size_t& next);
  // Serves the `accepted` descriptor on `worker`'s thread; with `make_room`, once a connection
  // there that waits for a request has ended to make room for it, else it is closed.
  void StartSession(Worker& worker, boost::asio::ip::tcp protocol, int accepted, bool make_room);
  // Whether the connections open reach settings_.connection_limit.
  bool AtConnectionLimit() const;
  void Fail(std::string text);
  boost::asio::awaitable<void> RunDrain();
  // Drains `worker`'s thread: ends its connections as the drain asks, then waits until they
  // have all ended and its tasks have run.
  boost::asio::awaitable<void> DrainThread(Worker& worker, bool cut_reading);
  void EndDrain(bool bound_reached);

  ServerSettings settings_;
  std::vector<std::unique_ptr<Worker>> workers_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
  std::atomic<bool> stopped_ = false;
  std::atomic<bool> draining_ = false;
  std::optional<utils::Error> failure_;  // written on the first worker's thread only
  std::uint64_t accepted_ = 0;           // connections served so far; the accept loop's own
  std::unique_ptr<DrainState> drain_;  // made by the first Drain
};

/// The server of `engine` on `inherited`, a socket that the service manager passed, when there is
/// one (writing UnboundPortWarning's line when `configured_port`, the setting `port_key`, names
/// another port), else on `address` as Server::Listen takes it.
utils::Result<std::unique_ptr<Server>> ListenOrAdopt(const Engine& engine,
                                                     std::optional<int> inherited,
                                                     std::string_view address,
                                                     std::string_view port_key,
                                                     std::int64_t configured_port,
                                                     const ServerSettings& settings);

}  // namespace web
