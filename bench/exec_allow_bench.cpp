// The allow decision that every command of a command-line key passes, and the git risk
// check inside it. The peer is what every such command pays anyway: /bin/sh -c true,
// started and waited for, in the same run; the repository scan of a pattern-allowed git
// command (two git runs) is measured as well. The summary prints each figure's share of
// the peer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/attnact/deny.h"
#include "pkg/termhost/exec/allow.h"
#include "pkg/termhost/exec/git.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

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
using mossgate::benchsupport::BM_ShTrue;
BENCHMARK(BM_ShTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return mossgate::benchsupport::shellSharesMain(argc, argv, 32); }
