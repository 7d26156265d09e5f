// The text an AI summary takes from a recording, beside asciinema reading the same file.
//
// Ours: aiRecordingText of a 2 MiB asciicast v2 recording (colour escapes, carriage-return
// progress lines, blank-line runs and UTF-8 text in output events of about 200 bytes):
// the recording opened without following links, its title, the output events decoded,
// the escapes and overwrites cleaned, the last 16384 bytes kept. The goal is well under
// 100 ms, the time a phone waits for a summary's gathering without noticing.
// Theirs: `asciinema cat <file>`, which decodes the same events and writes their raw
// output (no cleaning), in the same run. It insists on a terminal (it opens /dev/tty), so
// it runs under `script -qec "asciinema cat <file> >/dev/null" /dev/null`; the bare
// `script -qec true /dev/null` is measured too, so its share can be taken off.
#include <cstdio>
#include <fstream>

#include "bench/bench_support.h"
#include "pkg/base/json.h"
#include "pkg/termhost/assist/ai_gather.h"
#include "pkg/termhost/share/rec.h"
#include "test/support/tempdir.h"

namespace {

namespace bs = mossgate::benchsupport;
using mossgate::base::Json;

constexpr std::size_t kSize = 2 << 20;
const std::string kName = "20261218-120000-0a1b2c3d.cast";

struct Recording {
  mossgate::testsupport::TempDir home;
  std::string folder = mossgate::termhost::recFolder(home.str());
  std::string file = folder + "/" + kName;
  Recording() {
    const std::string pieces[] = {"\x1b[1;32m\xe2\x9c\x94\x1b[0m step finished in 1.3 s\r\n",
                                  "progress 10%\rprogress 55%\rprogress 100%\r\n",
                                  "\r\n\r\n\r\n\r\n",
                                  "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x9a\x80\r\n",
                                  "\x1b]0;title\x07src/file.cpp:120:7: \x1b[33mwarning\x1b[0m: unused variable\r\n"};
    std::string data = R"({"version":2,"width":80,"height":24,"timestamp":1800000000,"title":"bench"})"
                       "\n";
    double t = 0;
    for (std::size_t i = 0; data.size() < kSize; ++i) {
      std::string chunk;
      while (chunk.size() < 200) chunk += pieces[(i + chunk.size()) % 5];
      t += 0.01;
      char at[32];
      std::snprintf(at, sizeof at, "%.6f", t);
      data += "[" + std::string(at) + ", \"o\", " + Json(chunk).dump() + "]\n";
    }
    std::ofstream(file, std::ios::binary) << data;
  }
};

Recording& recording() {
  static Recording r;
  return r;
}

void BM_AiRecordingText(benchmark::State& state) {
  const Recording& r = recording();
  for (auto _ : state) {
    auto got = mossgate::termhost::aiRecordingText(r.folder, kName);
    if (!got || got->title != "bench") {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(got->text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AiRecordingText)->Unit(benchmark::kMillisecond);

void underScript(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = bs::run({"script", "-qec", command, "/dev/null"});
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("the command failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_AsciinemaCat(benchmark::State& state) {
  underScript(state, "asciinema cat " + recording().file + " >/dev/null");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AsciinemaCat)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScriptAlone(benchmark::State& state) { underScript(state, "true"); }
BENCHMARK(BM_ScriptAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double ours = reporter.ns("BM_AiRecordingText");
  const double theirs = reporter.ns("BM_AsciinemaCat") - reporter.ns("BM_ScriptAlone");
  if (ours > 0) std::printf("%-20s %8.2f ms per 2 MiB recording\n", "aiRecordingText", ours / 1e6);
  if (theirs > 0) std::printf("%-20s %8.2f ms per 2 MiB recording (script's start taken off)\n", "asciinema cat", theirs / 1e6);
  if (ours > 0 && theirs > 0) std::printf("ratio (asciinema cat / ours) %.2f\n", theirs / ours);
  return 0;
}
