#pragma once

#include <atomic>
#include <chrono>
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
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port it listens on.
  unsigned short Port() const;
  /// ":PORT", the address as an operator would type it.
  std::string Address() const;
  /// The port's TLS, null when it speaks plain HTTP.
  const TlsContext* Tls() const { return settings_.tls.get(); }

  /// Serves on the I/O threads (the calling one among them) until Stop() or a failure of the
  /// listener, and returns the reason.
  utils::Error Serve();
  /// Makes Serve() return soon; callable from any thread.
  void Stop();

  /// Has every I/O thread write what it gathered for standard output and then serve nothing
  /// more, waiting at most `limit` for them; for a process about to end by a signal, so that no
  /// answer that went out loses its access-log line. Callable from any thread.
  void FlushAndHold(std::chrono::milliseconds limit);

  /// Calls `visit` with each I/O thread's owner, from any thread, while the server lives: for
  /// readers of what other threads may read of it (IoThread::Metrics, TaskQueue::PushBacks).
  template <class Visit>
  void VisitIoThreads(Visit&& visit) const {
    for (const auto& worker : workers_) visit(std::as_const(worker->thread));
  }

 private:
  // One I/O thread: the owner of its loop and of what it keeps, and what its sessions share.
  struct Worker {
    Worker(const Engine& engine, const ServerSettings& settings) : env{engine, settings, thread} {}
    IoThread thread;
    SessionEnv env;
    TlsContext::Cache tls;  // the TLS context this thread's new connections use
  };

  Server(const Engine& engine, const ServerSettings& settings);
  static std::vector<std::unique_ptr<Worker>> MakeWorkers(const Engine& engine,
                                                          const ServerSettings& settings);
  utils::Status Open(std::string_view address);
  boost::asio::awaitable<void> AcceptLoop();
  void StartSession(Worker& worker, Socket socket);
  void Fail(std::string text);

  ServerSettings settings_;
  std::vector<std::unique_ptr<Worker>> workers_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
  std::atomic<bool> stopped_ = false;
  std::optional<utils::Error> failure_;  // written on the first worker's thread only
};

/// While it lives, a termination signal (SIGTERM, SIGINT) first has `server` write what its
/// I/O threads gathered for standard output (Server::FlushAndHold, about 100 ms at most), then
/// ends the process by that same signal, at once, as it would have without: no clean-up, no
/// waiting for requests or tasks. One thread of the process waits for the signals; make this
/// before the server (or anything else) starts threads, which inherit the signals' blocking.
class FlushOnTermination {
 public:
  explicit FlushOnTermination(Server& server);
  ~FlushOnTermination();
  FlushOnTermination(const FlushOnTermination&) = delete;
  FlushOnTermination& operator=(const FlushOnTermination&) = delete;
};

/// Serves plain HTTP for `engine` on `address` (as Server::Listen takes it) until the server
/// fails, with FlushOnTermination, and returns the failure's text, which names the address and
/// the system's reason. Writes "Listening and serving HTTP on :PORT" to standard error once it
/// listens.
utils::Error ListenAndServe(const Engine& engine, std::string_view address,
                            const ServerSettings& settings = {});

}  // namespace web
