// How soon a change of the security settings ("attn.json", replaced by a rename as the
// command line and the phone's security page write it) is applied by the daemon's
// reader: through the file watch, next to the 250-millisecond poll that the daemon falls
// back to where no watch can be set, in the same run. Goal: under 250 ms (the worst
// case, worst_ms, as well as the mean).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/termhost/exec/sec_reader.h"
#include "test/support/tempdir.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;
using Clock = std::chrono::steady_clock;

void BM_SettingsChangeApplied(benchmark::State& state) {
  const bool watch = state.range(0) == 1;
  testsupport::TempDir tmp;
  const std::string dir = tmp.str();
  AttnSecReaderConfig rc;
  rc.Dir = dir;
  // The two keys this needs, read as the attention settings reader reads them.
  rc.Read = [](const std::string& d) -> std::expected<AttnSecFile, std::string> {
    auto text = base::readFileErrno(d + "/attn.json");
    if (!text) return std::unexpected(std::string("unreadable"));
    auto j = base::parseJSON(*text);
    if (!j || !j->is_object()) return std::unexpected(std::string("bad"));
    AttnSecFile f;
    f.Mode = j->value("mode", "");
    f.Sec.Security = j->value("security", false);
    return f;
  };
  auto reader = std::make_shared<AttnSecReader>(rc);
  AttnSecWatchConfig wc;
  wc.Dir = dir;
  if (!watch) {
    wc.Open = [](const std::string&) -> std::expected<std::unique_ptr<platform::FileWatch>, std::string> {
      return std::unexpected(std::string("no watch"));
    };
  }
  AttnSecWatch w(reader, wc);
  bool on = false;
  double worst = 0;
  for (auto _ : state) {
    on = !on;
    // The phone waits a moment between changes; so does this (not timed).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!base::writeFileAtomic(dir + "/attn.json", on ? R"({"mode":"on","security":true})" : R"({"mode":"on"})",
                               0600)) {
      state.SkipWithError("cannot write attn.json");
      break;
    }
    // From the moment the writer is done.
    const auto t0 = Clock::now();
    while (reader->Get().Security != on && Clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (reader->Get().Security != on) {
      state.SkipWithError("the change was not applied within 5 s");
      break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    worst = std::max(worst, secs);
    state.SetIterationTime(secs);
  }
  state.counters["watching"] = w.Watching() ? 1 : 0;
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_SettingsChangeApplied)->ArgName("watch")->Arg(1)->Arg(0)->UseManualTime()->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
