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

namespace {

// One text-message event, numbered so that the events of one body differ.
std::string Event(int n) {
  const std::string id = std::to_string(0x5f3a9c2e41b7LL * (n + 7));
  const std::string hex = std::string(32 - id.size(), '0') + id;
  return R"({"type":"message","message":{"type":"text","id":")" +
         std::to_string(468789577898262530LL + n) +
         R"(","quoteToken":"q3Plxr4AgKd4FG9B8C2Nk0zL6tRv1mWs7YhJ5eXo3uIiaDbQcVwPpnTyEgHf0kOr-)" +
         hex + R"(","text":"Show me the prices of set )" + std::to_string(n) +
         R"(, rarest first, and the newest printings"},"webhookEventId":"01H810YECXQQZ37VAXPF6H9E)" +
         std::to_string(10 + n) + R"(","deliveryContext":{"isRedelivery":false},"timestamp":)" +
         std::to_string(1692251666727LL + n) + R"(,"source":{"type":"user","userId":"U)" + hex +
         R"("},"replyToken":")" + hex.substr(8) + hex.substr(0, 8) + R"(","mode":"active"})";
}

std::string Body(int events) {
  std::string body = R"({"destination":"U4af4980629e1c4fa25c7fef2b8d3a6e1","events":[)";
  for (int n = 1; n <= events; ++n) body += (n > 1 ? "," : "") + Event(n);
  return body + "]}";
}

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

void BM_TokenReader(benchmark::State& state) { Read(state, lineobj::ParseWebhookBody); }
BENCHMARK(BM_TokenReader)->Arg(1)->Arg(10);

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
