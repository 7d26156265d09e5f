// The history decoding a model adapter does on every step: parseHistory with its
// screenshot trimming over a 100-step computer-use conversation (each step an assistant
// tool call and a user tool result with a screenshot of about 200 KB of base64), next to
// Node's JSON.parse of the same message texts, timed inside a long-lived Node process in
// the same run. Both sides are timed by CPU time. The closing note sets both against the
// seconds a model takes per step.
#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/aicu_history.h"
#include "bench/bench_support.h"
#include "pkg/aicu/conv.h"
#include "pkg/base/base64.h"
#include "test/support/tempdir.h"

namespace {

namespace aicu = mossgate::aicu;
namespace bs = mossgate::benchsupport;
using mossgate::base::Json;

void BM_ParseHistory100Steps(benchmark::State& state) {
  const aicu::History& h = bs::aicuHistory();  // built once, outside the timing
  for (auto _ : state) {
    const double t0 = bs::threadCPUSeconds();
    auto msgs = aicu::parseHistory(h);
    if (!msgs) {
      state.SkipWithError(msgs.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(msgs);
    msgs->clear();  // freeing the decoded history is part of a step
    state.SetIterationTime(bs::threadCPUSeconds() - t0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bs::aicuHistoryBytes()));
}
BENCHMARK(BM_ParseHistory100Steps)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same texts parsed by Node: one JSON.parse per message, timed by Node itself as the
// CPU time (process.cpuUsage, user and system) between a request line and its answer.
constexpr const char* kNodeParse = R"js(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[1], 'utf8').split('\n').filter(l => l.length);
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', () => {
  const t0 = process.cpuUsage();
  let n = 0;
  for (const l of lines) n += JSON.parse(l).content.length;
  const d = process.cpuUsage(t0);
  process.stdout.write(String((d.user + d.system) * 1000) + ' ' + n + '\n');
});
)js";

void BM_NodeJSONParse100Steps(benchmark::State& state) {
  if (::access("/usr/bin/node", X_OK) != 0) {
    state.SkipWithError("node not found");
    return;
  }
  mossgate::testsupport::TempDir dir;
  const std::string file = dir.str() + "/history.jsonl";
  {
    std::ofstream f(file, std::ios::binary);
    for (const auto& m : bs::aicuHistory()) f << *m << '\n';
  }
  bs::timeChildRounds(state, {"/usr/bin/node", "-e", kNodeParse, file}, std::chrono::seconds(30));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bs::aicuHistoryBytes()));
}
BENCHMARK(BM_NodeJSONParse100Steps)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double ours = reporter.ns("BM_ParseHistory100Steps");
  const double node = reporter.ns("BM_NodeJSONParse100Steps");
  std::printf("history: %d steps, %.1f MB of message text\n", bs::kHistorySteps, static_cast<double>(bs::aicuHistoryBytes()) / 1e6);
  if (ours > 0) std::printf("parseHistory with trimming: %8.2f ms CPU per step\n", ours / 1e6);
  if (node > 0) std::printf("node JSON.parse, same text: %8.2f ms CPU per step\n", node / 1e6);
  if (ours > 0 && node > 0) std::printf("ratio: %.2f x node\n", ours / node);
  if (ours > 0)
    std::printf("a model's answer takes seconds per step: decoding is %.3f%% of a 5 s step\n", 100 * ours / 5e9);
  return 0;
}
