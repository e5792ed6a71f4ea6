// How many heap allocations one request makes, and what it costs: the service's engine with its
// middleware and routes (routes::NewEngine, routes::SetRoutes) dispatching GET "/" and a signed
// webhook body of the LINE platform's format on an I/O thread, as a session does, with the
// per-event tasks run and the access-log lines written (to /dev/null) as the thread's loop runs
// them. Every malloc, calloc, realloc and aligned allocation of the process counts (operator new
// ends in malloc, OpenSSL allocates with malloc, and Asio takes the memory of a handler it posts
// from aligned_alloc when its thread has none recycled), so the counter "allocs" is what one
// request costs the allocator once the thread's storage is warm. What a session adds (the body's buffer when a handler takes
// it, the coroutine's operations) is not here: the session reads into the same request storage
// every time, and so does this loop.
//
// CARDBOT_ALLOC_TRACE=1 prints the call stack of every allocation of one request of each kind
// (build/debug gives the most readable stacks). For the instructions one request takes, run it
// under valgrind --tool=callgrind and divide ServeOne's inclusive count by its calls.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "modules/config/config.hpp"
#include "router/line/signature.hpp"
#include "router/routes/routes.hpp"
#include "web/io_thread.hpp"
#include "web/target.hpp"
#include "webhook_bodies.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<std::size_t> allocations{0};
bool tracing = false;  // while true, each allocation prints its stack

void Counted() {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (!tracing) return;
  tracing = false;  // backtrace itself may allocate
  void* frames[24];
  int count = backtrace(frames, 24);
  std::fputs("allocation:\n", stderr);
  backtrace_symbols_fd(frames + 2, count - 2, STDERR_FILENO);
  tracing = true;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  Counted();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  Counted();
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  Counted();
  return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Counted();
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  Counted();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  Counted();
  *block = __libc_memalign(alignment, size);
  return *block != nullptr ? 0 : ENOMEM;
}
}

namespace {

const std::string kSecret = "bench-secret";

using benchbodies::Body;

// Standard output to /dev/null while it lives, so that the access log's lines go somewhere.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The request a session hands the engine; the views point into this object's texts.
struct HeldRequest {
  std::string method, target, signature, body;
  web::Request request;

  void Refill() {
    request.method = method;
    web::SetTarget(request, target);
    request.headers.clear();
    request.headers.push_back({"Host", "127.0.0.1:8080"});
    request.headers.push_back({"User-Agent", "wrk"});
    if (!signature.empty()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.headers.push_back({"X-Line-Signature", signature});
    }
    request.body.assign(body);  // as the parser appends into the storage it kept
    request.remote_ip = "127.0.0.1";
  }
};

// One request as a session serves it, then what the thread runs after it: the tasks, the access
// log's write. Not inlined, so that callgrind can count it alone (see the top of the file).
[[gnu::noinline]] void ServeOne(HeldRequest& held, const web::Engine& engine, web::IoThread& thread,
                                web::Response& response) {
  held.Refill();
  response.status = 200;
  response.headers.clear();
  response.body.clear();
  response.written = false;
  engine.Dispatch(held.request, response, &thread);
  thread.Context().poll();
  thread.Context().restart();
}

void Serve(benchmark::State& state, const std::string& label, HeldRequest held) {
  config::CurrentConfig.Line.Secret = kSecret;
  web::IoThreadExecutor events;
  std::unique_ptr<web::Engine> engine = routes::NewEngine();
  routes::SetRoutes(*engine, events);
  // With the slots of the engine's routes, as a server's worker makes it: the webhook counts.
  web::IoThread thread(web::kDefaultTaskBound, engine->ThreadSlots());
  const QuietStdout quiet;
  const web::IoThread::Bind bound(thread);
  web::Response response;
  auto serve_one = [&] { ServeOne(held, *engine, thread, response); };
  for (int warm = 0; warm < 100; ++warm) serve_one();
  // Google Benchmark calls this more than once per benchmark: trace the first call only.
  static std::set<std::string> traced;
  if (std::getenv("CARDBOT_ALLOC_TRACE") != nullptr && traced.insert(label).second) {
    tracing = true;
    serve_one();
    tracing = false;
  }
  const std::size_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    serve_one();
    benchmark::DoNotOptimize(response.body.data());
  }
  const std::size_t made = allocations.load(std::memory_order_relaxed) - before;
  if (response.status != 200) state.SkipWithError("the request was not answered 200");
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
}

void BM_Get(benchmark::State& state) { Serve(state, "GET", HeldRequest{"GET", "/", "", "", {}}); }
BENCHMARK(BM_Get);

void BM_Webhook(benchmark::State& state) {
  std::string body = Body(static_cast<int>(state.range(0)));
  std::string signature = *line::LineSignature(kSecret, body);
  Serve(state, "webhook " + std::to_string(state.range(0)),
        HeldRequest{"POST", "/line", std::move(signature), std::move(body), {}});
}
BENCHMARK(BM_Webhook)->Arg(1)->Arg(10);

}  // namespace
