// The JSON answer writer on the webhook's answers and on a larger map full of escapes.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "web/json.hpp"

namespace {

namespace json = boost::json;

void Encode(benchmark::State& state, const json::value& value) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    web::AppendJson(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_Success(benchmark::State& state) { Encode(state, json::object{{"message", "success"}}); }
BENCHMARK(BM_Success);

void BM_SignatureFailure(benchmark::State& state) {
  Encode(state, json::object{{"message", "sign verify fail"}});
}
BENCHMARK(BM_SignatureFailure);

// A new string per answer, as the handlers do it.
void BM_SuccessFresh(benchmark::State& state) {
  const json::value value = json::object{{"message", "success"}};
  for (auto _ : state) benchmark::DoNotOptimize(web::EncodeJson(value));
}
BENCHMARK(BM_SuccessFresh);

// About 1 KiB of text: 32 members in reverse key order, values with HTML, quotes and non-ASCII.
json::value EscapedMap() {
  json::object map;
  for (int i = 31; i >= 0; --i) {
    map[("key_" + std::to_string(100 + i))] =
        "<b>\"caf\xc3\xa9\" & line\n\ttab " + std::to_string(i);
  }
  return map;
}

void BM_EscapedMap1KiB(benchmark::State& state) { Encode(state, EscapedMap()); }
BENCHMARK(BM_EscapedMap1KiB);

}  // namespace
