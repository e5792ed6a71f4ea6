#pragma once

#include <memory>
#include <thread>

#include "utils/result.hpp"
#include "web/engine.hpp"
#include "web/server.hpp"
#include "web/server_settings.hpp"

namespace support {

/// A server of `engine` on a loopback-reachable port chosen by the system, serving on a
/// background thread; for in-process tests. Stops and joins when destroyed.
class BackgroundServer {
 public:
  /// Starts serving; the error when it cannot listen.
  static utils::Result<std::unique_ptr<BackgroundServer>> Start(
      const web::Engine& engine, const web::ServerSettings& settings);
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  /// The port it listens on.
  unsigned short Port() const { return server_->Port(); }
  /// The server itself, for operations from another thread (Drain).
  web::Server& Get() { return *server_; }
  /// Waits until Serve() has returned, as after a drain.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  explicit BackgroundServer(std::unique_ptr<web::Server> server);

  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

}  // namespace support
