// JSON reading and writing: a state-file-sized document, a long array of small records
// and one wide object. The nlohmann rows parse and dump the same texts with the library's
// own reader and writer (the ordered variant, which keeps member order as ours does),
// measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "pkg/base/json.h"

namespace {

using mossgate::base::Json;

std::string stateFile() {
  std::string t = R"({"v":1,"device_id":"d-6f1c2a","enabled":true,"sessions":[)";
  for (int i = 0; i < 40; ++i) {
    if (i) t += ",";
    t += R"({"id":)" + std::to_string(i) +
         R"(,"title":"zsh — ~/src/mossgate <main>","started":"2026-01-02T15:04:05.123456789Z",)"
         R"("cols":120,"rows":40,"ratio":0.625,"tags":["agent","watch"],"attn":null})";
  }
  return t + "]}";
}

std::string records() {
  std::string t = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i) t += ",";
    t += R"({"a":"some text here","b":)" + std::to_string(i) + R"(,"c":[true,null,1.5]})";
  }
  return t + "]";
}

std::string wideObject() {
  std::string t = "{";
  for (int i = 0; i < 5000; ++i) {
    if (i) t += ",";
    t += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return t + "}";
}

const std::string& textOf(int which) {
  static const std::string texts[] = {stateFile(), records(), wideObject()};
  return texts[which];
}

void BM_ParseJSON(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = mossgate::base::parseJSON(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJSON)->Arg(0)->Arg(1)->Arg(2);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->Arg(2);

void BM_MarshalJSON(benchmark::State& state) {
  const Json value = *mossgate::base::parseJSON(textOf(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = mossgate::base::marshalJSON(value);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MarshalJSON)->Arg(0)->Arg(1)->Arg(2);

void BM_NlohmannDump(benchmark::State& state) {
  const Json value = *mossgate::base::parseJSON(textOf(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
