// The changes view's reply in its worst case: 300 files whose paths and texts are
// control characters (six bytes each once encoded), so that the reply overflows the 32
// attention chunks and most texts must go, longest first, before it fits. Measured:
// attnChgChunks on that list. The peer is one encoding and chunking of the reply that
// results (what the reply costs with no shrinking to do); printed as the ratio. The
// literal loop (drop one text, encode, try again) is measured beside it.
//
// Expectations: the shrink costs a small multiple of one encoding (it encodes the reply
// twice and each text once), not one encoding per dropped text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/base/json.h"

#include "pkg/termhost/agents/changes.h"
#include "pkg/termhost/attn/frames.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;

const base::Bytes kID = {1, 2, 3, 4, 5, 6, 7, 8};

AttnChgRes worstList() {
  AttnChgRes r;
  r.req = "0102030405060708";
  for (int i = 0; i < 300; ++i) {
    AttnChgFile f;
    f.path = std::string(1100, '\x01') + std::to_string(i);
    f.sec = "unstaged";
    f.st = ".M";
    f.add = 40;
    f.text = std::string(870, '\x02');  // 300 of them: the whole 256 KiB budget
    r.files.push_back(f);
  }
  return r;
}

double shrinkMs = 0, peerMs = 0, literalMs = 0;

void BM_ChgShrinkWorst(benchmark::State& state) {
  const AttnChgRes r = worstList();
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto c = attnChgChunks(r, kID);
    chunks = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChgShrinkWorst)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the reply after shrinking, encoded and chunked once.
void BM_ChgEncodeOnce(benchmark::State& state) {
  auto chunks = attnChgChunks(worstList(), kID);
  std::string body;
  for (const auto& c : chunks) body.append(c.begin() + 13, c.end());
  auto j = base::parseJSON(body);
  AttnChgRes r = worstList();
  for (std::size_t i = 0; i < r.files.size(); ++i)
    if (!(*j)["files"][i].contains("text")) {
      r.files[i].text.clear();
      r.files[i].cut = true;
      r.cut = true;
    }
  for (auto _ : state) {
    const std::string t = r.json();
    auto c = attnChunks(kChgMarker, kID, base::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ChgEncodeOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The literal form of the shrink: drop the longest text, encode the whole reply, try
// the chunks again, once per dropped text.
void BM_ChgShrinkOneAtATime(benchmark::State& state) {
  const AttnChgRes list = worstList();
  for (auto _ : state) {
    AttnChgRes r = list;
    for (;;) {
      const std::string t = r.json();
      auto c = attnChunks(kChgMarker, kID, base::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      if (c) {
        benchmark::DoNotOptimize(c);
        break;
      }
      AttnChgFile* longest = nullptr;
      for (auto& f : r.files)
        if (!f.text.empty() && (!longest || f.text.size() > longest->text.size())) longest = &f;
      if (!longest) break;
      longest->text.clear();
      longest->cut = true;
      r.cut = true;
    }
  }
}
BENCHMARK(BM_ChgShrinkOneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each benchmark's time per iteration for the closing ratio.
class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const double ms = r.GetAdjustedRealTime();
      if (r.benchmark_name().starts_with("BM_ChgShrinkWorst")) shrinkMs = ms;
      if (r.benchmark_name().starts_with("BM_ChgEncodeOnce")) peerMs = ms;
      if (r.benchmark_name().starts_with("BM_ChgShrinkOneAtATime")) literalMs = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (peerMs > 0)
    std::printf("worst-case shrink of 300 files: %.2f ms; one encoding of the result: %.2f ms; ratio %.1fx\n",
                shrinkMs, peerMs, shrinkMs / peerMs);
  if (literalMs > 0 && shrinkMs > 0)
    std::printf("dropping and encoding one text at a time: %.2f ms (%.1fx the shrink)\n", literalMs,
                literalMs / shrinkMs);
  benchmark::Shutdown();
  return 0;
}
