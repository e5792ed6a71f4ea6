// What the request counters add to a request: an engine with the liveness route behind
// recovery dispatching GET "/" without an I/O thread, where nothing is counted, and for one, as
// its session does, where the engine counts route, status and duration in the thread's
// ThreadMetrics. (No access log: off an I/O thread it would write each line at once, on one it
// gathers them.)
#include <benchmark/benchmark.h>

#include <memory>

#include "router/routes/routes.hpp"
#include "web/io_thread.hpp"
#include "web/recovery.hpp"
#include "web/target.hpp"

namespace {

void DispatchHello(benchmark::State& state, bool counted) {
  web::Engine engine;
  engine.Use(web::Recovery());
  engine.GET("/", {routes::Hello});
  web::IoThread thread;
  web::IoThread* counted_in = counted ? &thread : nullptr;
  web::Request request;
  request.method = "GET";
  web::SetTarget(request, "/");
  web::Response response;
  for (auto _ : state) {
    response.status = 200;
    response.headers.clear();
    response.body.clear();
    response.written = false;
    engine.Dispatch(request, response, counted_in);
    benchmark::DoNotOptimize(response.body.data());
  }
}

void BM_DispatchHelloUncounted(benchmark::State& state) { DispatchHello(state, false); }
BENCHMARK(BM_DispatchHelloUncounted);

void BM_DispatchHelloCounted(benchmark::State& state) { DispatchHello(state, true); }
BENCHMARK(BM_DispatchHelloCounted);

}  // namespace
