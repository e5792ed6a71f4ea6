#pragma once

// One connection of the real server code fed from memory (Beast's test stream): for tests and
// fuzz targets that need no sockets.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/session.hpp"

namespace webtest {

struct InMemoryRun {
  std::string output;  // everything the session wrote
  bool ended = false;  // whether the session let go of everything (else `limit` ran out)
};

/// Serves `input` on one session of `engine` under `settings`, `read_size` bytes per read; the
/// client side closes after the input. Runs until the session ends or `limit` passes.
inline InMemoryRun RunSessionInMemory(const web::Engine& engine,
                                      const web::ServerSettings& settings, std::string_view input,
                                      std::size_t read_size, std::chrono::milliseconds limit) {
  namespace test = boost::beast::test;
  web::IoThread thread(web::kDefaultTaskBound, engine.ThreadSlots());
  boost::asio::io_context& context = thread.Context();
  test::stream client(context);
  test::stream server(context);
  client.connect(server);
  server.read_size(read_size);
  server.append(input);
  client.close();  // the server reads the end of the stream after the input
  web::IoThread::Bind bound(thread);
  const web::SessionEnv env{engine, settings, thread};
  web::Session<test::stream>::Start(std::move(server), env, "198.51.100.7");
  context.run_for(limit);
  return {client.str(), context.stopped()};
}

}  // namespace webtest
