// The session recorder's output path beside util-linux script recording the same bytes.
//
// Ours: Recorder::output fed 16 KiB reads (what a session's reader hands it) of 8 MiB of
// `yes` output and of a mixed UTF-8 corpus (ASCII, Cyrillic, CJK, emoji and colour
// escapes, with characters split across reads), written to a real file through the
// 32 KiB buffer, the file closed at the end. The goal is about 100 MB/s.
// Theirs: `script -q -T <timing> -c "cat <corpus>" <file>`, which records the same
// bytes with timings, through a PTY (its whole job), in the same run.
#include <cstdio>
#include <fstream>

#include "bench/bench_support.h"
#include "pkg/termhost/share/rec.h"
#include "test/support/tempdir.h"

namespace {

namespace bs = mossgate::benchsupport;
using mossgate::termhost::Recorder;
using mossgate::termhost::RecFlusher;

constexpr std::size_t kTotal = 8 << 20;
constexpr std::size_t kRead = 16384;

std::string yesCorpus() {
  std::string s;
  s.reserve(kTotal);
  while (s.size() < kTotal) s += "y\n";
  return s;
}

std::string mixedCorpus() {
  const std::string pieces[] = {"build step 42 finished in 1.3 s\r\n",
                                "\x1b[32m\xe2\x9c\x94\x1b[0m \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
                                "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\xae\xe8\xa1\x8c ",
                                "\xf0\x9f\x9a\x80 deploy \xf0\x9f\x8e\x89\r\n",
                                "path/to/some/file.cpp:120:7: warning: unused variable\r\n"};
  std::string s;
  s.reserve(kTotal + 128);
  for (std::size_t i = 0; s.size() < kTotal; ++i) s += pieces[i % 5];
  return s;
}

struct Corpora {
  mossgate::testsupport::TempDir dir;
  std::string yes = yesCorpus(), mixed = mixedCorpus();
  std::string yesFile = dir.str() + "/yes.txt", mixedFile = dir.str() + "/mixed.txt";
  Corpora() {
    std::ofstream(yesFile, std::ios::binary) << yes;
    std::ofstream(mixedFile, std::ios::binary) << mixed;
  }
};

Corpora& corpora() {
  static Corpora c;
  return c;
}

void record(benchmark::State& state, const std::string& corpus) {
  auto flusher = std::make_shared<RecFlusher>();
  std::uint32_t n = 0;
  for (auto _ : state) {
    char name[40];
    std::snprintf(name, sizeof name, "20260101-000000-%08x.cast", n++);
    Recorder::Params p;
    p.name = name;
    p.start = mossgate::base::SysTime(std::chrono::system_clock::now());
    p.cols = 80;
    p.rows = 24;
    auto r = std::make_shared<Recorder>(std::move(p), flusher);
    if (r->open([&]() -> std::optional<std::string> { return corpora().dir.str(); }) != Recorder::Open::ok) {
      state.SkipWithError("open failed");
      break;
    }
    for (std::size_t at = 0; at < corpus.size(); at += kRead)
      r->output(mossgate::base::asBytes(std::string_view(corpus).substr(at, kRead)));
    r->close();
    state.PauseTiming();
    std::remove((corpora().dir.str() + "/" + name).c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

void BM_RecorderYes(benchmark::State& state) { record(state, corpora().yes); }
BENCHMARK(BM_RecorderYes)->Unit(benchmark::kMillisecond);

void BM_RecorderMixedUTF8(benchmark::State& state) { record(state, corpora().mixed); }
BENCHMARK(BM_RecorderMixedUTF8)->Unit(benchmark::kMillisecond);

void script(benchmark::State& state, const std::string& file, std::size_t bytes) {
  const std::string out = corpora().dir.str() + "/typescript", timing = corpora().dir.str() + "/timing";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = bs::run({"script", "-q", "-T", timing, "-c", "cat " + file, out});
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("script failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ScriptYes(benchmark::State& state) { script(state, corpora().yesFile, corpora().yes.size()); }
BENCHMARK(BM_ScriptYes)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScriptMixedUTF8(benchmark::State& state) { script(state, corpora().mixedFile, corpora().mixed.size()); }
BENCHMARK(BM_ScriptMixedUTF8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double mb = static_cast<double>(kTotal) / 1e6;
  for (const char* name : {"BM_RecorderYes", "BM_ScriptYes", "BM_RecorderMixedUTF8", "BM_ScriptMixedUTF8"}) {
    const double ns = reporter.ns(name);
    if (ns > 0) std::printf("%-22s %8.1f MB/s\n", name, mb / (ns / 1e9));
  }
  return 0;
}
