// What a webhook costs beside a GET, on bodies of the LINE platform's format with 1 and 10 events
// (the bodies of bench/run): reading the body into its records, the service's token reader beside
// the reading through a whole DOM that it replaced; and the signature check's HMAC, on an I/O
// thread as the service computes it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "modules/lineobj/lineobj.hpp"
#include "router/line/signature.hpp"
#include "support/webhook_tree_reader.hpp"
#include "web/io_thread.hpp"
#include "webhook_bodies.hpp"

namespace {

using benchbodies::Body;

template <class Reader>
void Read(benchmark::State& state, Reader reader) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::optional<lineobj::HookEvent> hook = reader(body);
    if (!hook || hook->Events.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the body was not read");
      break;
    }
    benchmark::DoNotOptimize(hook);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// As an I/O thread reads: into storage its BodyStore keeps, back there once the records go.
void BM_TokenReader(benchmark::State& state) {
  lineobj::BodyStore store;
  Read(state, [&store](std::string_view body) { return lineobj::ParseWebhookBody(body, store); });
}
BENCHMARK(BM_TokenReader)->Arg(1)->Arg(10);

// Into storage of its own for every body, as off an I/O thread.
void BM_TokenReaderOwnStorage(benchmark::State& state) {
  Read(state, [](std::string_view body) { return lineobj::ParseWebhookBody(body); });
}
BENCHMARK(BM_TokenReaderOwnStorage)->Arg(1)->Arg(10);

void BM_TreeReader(benchmark::State& state) { Read(state, webhooktree::ReadThroughTree); }
BENCHMARK(BM_TreeReader)->Arg(1)->Arg(10);

void BM_Signature(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  web::IoThread thread;
  const web::IoThread::Bind bound(thread);
  for (auto _ : state) benchmark::DoNotOptimize(line::LineSignature("bench-secret", body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Signature)->Arg(1)->Arg(10);

}  // namespace
