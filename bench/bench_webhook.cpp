// What a webhook costs beside a GET, on bodies of the LINE platform's format with 1 and 10 events
// (the bodies of bench/run): reading the body into its records, the service's token reader beside
// the reading through a whole DOM that it replaced; and the signature check, with its HMAC's
// state kept as an I/O thread keeps it, in each build of the HMAC.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "modules/lineobj/lineobj.hpp"
#include "router/line/signature.hpp"
#include "support/webhook_tree_reader.hpp"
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

// The signature check as VerifyLine makes it on an I/O thread: the HMAC in the thread's kept state,
// its Base64 and the comparison.
void BM_Signature(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  const std::string signature = *line::LineSignature("bench-secret", body);
  line::Hmac hmac;
  for (auto _ : state) {
    benchmark::DoNotOptimize(line::SignatureMatches(hmac, "bench-secret", body, signature));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Signature)->Arg(1)->Arg(10);

// The HMAC alone, in each build of it, its keyed state kept between calls.
template <class Hmac>
void BM_Hmac(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  Hmac hmac;
  for (auto _ : state) benchmark::DoNotOptimize(hmac.Compute("bench-secret", body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Hmac<line::EvpMacHmac>)->Arg(1)->Arg(10);
#if CARDBOT_HMAC_OVER_SHA256
BENCHMARK(BM_Hmac<line::Sha256Hmac>)->Arg(1)->Arg(10);
#endif

}  // namespace
