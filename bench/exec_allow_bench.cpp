// The allow decision that every command of a command-line key passes, and the git risk
// check inside it. The peer is what every such command pays anyway: /bin/sh -c true,
// started and waited for, in the same run; the repository scan of a pattern-allowed git
// command (two git runs) is measured as well. The summary prints each figure's share of
// the peer.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pkg/attnact/deny.h"
#include "pkg/termhost/exec/exec_allow.h"
#include "pkg/termhost/exec/exec_git.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

extern char** environ;

namespace {

using namespace mossgate::termhost;

ExecStart lineRec(std::string l) {
  ExecStart s;
  s.Args = {std::move(l)};
  return s;
}

const std::vector<std::string> kPatterns = [] {
  std::vector<std::string> p;
  for (int i = 0; i < 18; ++i) p.push_back("tool" + std::to_string(i) + " run *");
  p.push_back("git log *");
  p.push_back("npm test");
  return p;
}();

const std::vector<ExecStart> kRecords = {
    lineRec("npm test"),                                // the last pattern allows it
    lineRec("git log --oneline -n 20 --stat src/main.c"),  // git, read-only use
    lineRec("ls -la | wc -l"),                          // not simple
    lineRec("cat /etc/passwd"),                         // the deny list
};

void BM_ExecAllowed(benchmark::State& state) {
  const ExecStart& rec = kRecords[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    bool ok = ExecAllowed(kPatterns, rec);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(execCommandLine(rec));
}
BENCHMARK(BM_ExecAllowed)->DenseRange(0, 3);

// The built-in deny list alone, the largest part of the decision.
void BM_DenyMatch(benchmark::State& state) {
  const std::string text = execCommandLine(kRecords[0]);
  for (auto _ : state) {
    bool m = mossgate::attnact::denyMatch(text);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DenyMatch);

void BM_ExecGitRisky(benchmark::State& state) {
  std::vector<std::string> t = {"git", "log", "--oneline", "-n", "20", "--stat", "src/main.c"};
  if (state.range(0) == 1)
    for (int i = 0; i < 60; ++i) t.push_back("path/file" + std::to_string(i) + ".c");
  for (auto _ : state) {
    bool r = execGitRisky(t);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::to_string(t.size()) + " words");
}
BENCHMARK(BM_ExecGitRisky)->Arg(0)->Arg(1);

// The repository check of a git command: rev-parse and the configuration listing.
void BM_GitScan(benchmark::State& state) {
  mossgate::testsupport::TempDir tmp;
  const std::string repo = tmp.str() + "/repo";
  if (mossgate::platform::RunCombined({"git", "init", "-q", repo}).exitCode != 0) {
    state.SkipWithError("no git");
    return;
  }
  const std::vector<std::string> t = {"git", "status"};
  for (auto _ : state) {
    auto w = execGitScan(repo, t);
    if (!w.empty()) state.SkipWithError("scan refused");
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_GitScan)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer: the start that every allowed command pays.
void BM_ShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_ShTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's mean real time per iteration, in nanoseconds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      times_[r.benchmark_name()] =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    }
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double sh = 0;
  for (const auto& [name, ns] : reporter.times())
    if (name.starts_with("BM_ShTrue")) sh = ns;
  if (sh <= 0) return 0;
  std::printf("peer: /bin/sh -c true %.1f us\n", sh / 1000);
  for (const auto& [name, ns] : reporter.times()) {
    if (name.starts_with("BM_ShTrue")) continue;
    std::printf("%-32s %11.0f ns  = %8.3f%% of /bin/sh -c true\n", name.c_str(), ns,
                100 * ns / sh);
  }
  return 0;
}
