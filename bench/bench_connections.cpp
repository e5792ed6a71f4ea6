// What a connection's bookkeeping costs a request: the states a kept-alive connection passes
// through for one request read warm (head, chain, answer, warm wait), each with its deadline
// and the quiet ring, for 256 connections on one thread, as under load. Nothing expires.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "web/connection.hpp"
#include "web/engine.hpp"
#include "web/io_thread.hpp"
#include "web/server_settings.hpp"

namespace {

class Idle final : public web::Connection {
 public:
  using Connection::Connection;

 private:
  void Shut() override {}
  void StopReading() override {}
  bool HoldsUnread() override { return false; }
};

void BM_ConnectionRequestCycle(benchmark::State& state) {
  web::Engine engine;
  const web::ServerSettings settings;
  web::IoThread thread;
  const web::SessionEnv env{engine, settings, thread};
  std::vector<std::unique_ptr<Idle>> connections;
  for (int i = 0; i < 256; ++i) {
    connections.push_back(std::make_unique<Idle>(env));
    connections.back()->Enter(web::ConnState::kWarm);
  }
  for (auto _ : state) {
    for (auto& connection : connections) {
      connection->Enter(web::ConnState::kHead);
      connection->Enter(web::ConnState::kAnswer);
      connection->Enter(web::ConnState::kWrite);
      connection->Enter(web::ConnState::kWarm);
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ConnectionRequestCycle);

}  // namespace
