// The request body of step 100 of a computer-use task with the Anthropic model: the
// newest message re-encoded with its cache breakpoint and the whole history (100
// screenshots of about 200 KB of base64 each, none trimmed) spliced into the body, next to
// Node's JSON.stringify of the same request parameters (what the SDK sends), timed inside
// a long-lived Node process in the same run. Both sides are timed by CPU time. The closing
// note gives both figures and sets them against the seconds a model takes per step.
#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/aicu_history.h"
#include "bench/bench_support.h"
#include "pkg/aicu/anthropic.h"
#include "pkg/aicu/conv.h"
#include "pkg/aicu/prompt.h"
#include "pkg/base/base64.h"
#include "test/support/tempdir.h"

namespace {

namespace aicu = mossgate::aicu;
namespace bs = mossgate::benchsupport;
using mossgate::base::Json;

const aicu::AnthropicModel& model() {
  static const std::shared_ptr<aicu::AnthropicModel> m = [] {
    auto r = aicu::NewAnthropicOpt("sk-ant-bench-key-0123456789", "", "", "high", nullptr, false);
    return r ? *r : nullptr;
  }();
  return *m;
}

void BM_StepBody100Screenshots(benchmark::State& state) {
  const aicu::History& h = bs::aicuHistory();  // built once, outside the timing
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double t0 = bs::threadCPUSeconds();
    auto body = model().StepBody(h);
    if (!body) {
      state.SkipWithError(body.error().Error().c_str());
      return;
    }
    bytes = body->size();
    benchmark::DoNotOptimize(body);
    body->clear();
    state.SetIterationTime(bs::threadCPUSeconds() - t0);
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bs::aicuHistoryBytes()));
}
BENCHMARK(BM_StepBody100Screenshots)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same parameters as Node objects (parsed once, as a caller of the SDK holds them),
// written by JSON.stringify, timed by Node itself as the CPU time (process.cpuUsage)
// between a request line and its answer.
constexpr const char* kNodeStringify = R"js(
const fs = require('fs');
const params = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
params.messages = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l.length).map(l => JSON.parse(l));
const last = params.messages[params.messages.length - 1].content;
last[last.length - 1].cache_control = {type: 'ephemeral'};
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', () => {
  const t0 = process.cpuUsage();
  const n = JSON.stringify(params).length;
  const d = process.cpuUsage(t0);
  process.stdout.write(String((d.user + d.system) * 1000) + ' ' + n + '\n');
});
)js";

void BM_NodeStringify100Screenshots(benchmark::State& state) {
  if (::access("/usr/bin/node", X_OK) != 0) {
    state.SkipWithError("node not found");
    return;
  }
  mossgate::testsupport::TempDir dir;
  const std::string paramsFile = dir.str() + "/params.json", historyFile = dir.str() + "/history.jsonl";
  {
    Json p = Json::object();
    p["model"] = model().model;
    p["max_tokens"] = aicu::kAnthropicStepTokens;
    p["system"] = Json::array({Json::object({{"type", "text"},
                                             {"text", std::string(aicu::kSystemPrompt)},
                                             {"cache_control", Json::object({{"type", "ephemeral"}})}})});
    p["output_config"] = Json::object({{"effort", model().effort}});
    p["tools"] = mossgate::base::rawJSON(aicu::anthropicTools());
    std::ofstream(paramsFile, std::ios::binary) << aicu::marshal(p);
    std::ofstream f(historyFile, std::ios::binary);
    for (const auto& m : bs::aicuHistory()) f << *m << '\n';
  }
  bs::timeChildRounds(state, {"/usr/bin/node", "-e", kNodeStringify, paramsFile, historyFile}, std::chrono::seconds(60));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bs::aicuHistoryBytes()));
}
BENCHMARK(BM_NodeStringify100Screenshots)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double ours = reporter.ns("BM_StepBody100Screenshots");
  const double node = reporter.ns("BM_NodeStringify100Screenshots");
  std::printf("history: %d steps, %.1f MB of message text\n", bs::kHistorySteps, static_cast<double>(bs::aicuHistoryBytes()) / 1e6);
  if (ours > 0) std::printf("step body, ours:            %8.2f ms CPU per step\n", ours / 1e6);
  if (node > 0) std::printf("node JSON.stringify, same:  %8.2f ms CPU per step\n", node / 1e6);
  if (ours > 0 && node > 0) std::printf("ratio: %.2f x node\n", ours / node);
  if (ours > 0)
    std::printf("a model's answer takes seconds per step: the body is %.3f%% of a 5 s step\n", 100 * ours / 5e9);
  return 0;
}
