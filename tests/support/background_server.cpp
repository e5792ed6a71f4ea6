/*
 * Listens before the thread exists, so a listen failure reaches the caller as an error and the
 * port is known once Start returns.
 */
#include "support/background_server.hpp"

#include <utility>

namespace support {

utils::Result<std::unique_ptr<BackgroundServer>> BackgroundServer::Start(
    const web::Engine& engine, const web::ServerSettings& settings) {
  auto server = web::Server::Listen(engine, ":0", settings);
  if (!server) return server.error();
  return std::unique_ptr<BackgroundServer>(new BackgroundServer(std::move(*server)));
}

BackgroundServer::BackgroundServer(std::unique_ptr<web::Server> server)
    : server_(std::move(server)), thread_([this] { server_->Serve(); }) {}

BackgroundServer::~BackgroundServer() {
  // Stop comes first: Join waits for Serve() to return.
  server_->Stop();
  Join();
}

}  // namespace support
