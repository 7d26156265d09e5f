// The grant checks that run on every gated command: parsing the command line, and
// resolving and judging its path words. The peer is what every such command pays
// anyway: /bin/sh -c true, started and waited for, in the same run. The summary prints
// each check's share of that start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/termhost/exec/grant_path.h"
#include "pkg/termhost/exec/grant_shell.h"
#include "test/support/tempdir.h"

namespace {

using mossgate::termhost::grantCtx;
using mossgate::termhost::parseShell;
using mossgate::termhost::renderShell;

const std::vector<std::string> kLines = {
    "ls -la src",
    "git log -n 5 --oneline > out.txt && ls *.txt | sort -r 2>&1",
    // A long line: 40 commands of several quoted words each.
    [] {
      std::string s;
      for (int i = 0; i < 40; ++i) {
        if (i) s += " && ";
        s += "grep -n 'some pattern " + std::to_string(i) + "' \"src/file name.c\" >> out.log";
      }
      return s;
    }(),
};

void BM_ParseShell(benchmark::State& state) {
  const std::string& line = kLines[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto r = parseShell(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_ParseShell)->DenseRange(0, 2);

void BM_RenderShell(benchmark::State& state) {
  const auto cmds = *parseShell(kLines[static_cast<std::size_t>(state.range(0))]);
  for (auto _ : state) {
    auto r = renderShell(cmds);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderShell)->DenseRange(0, 2);

// A temp HOME with a grant folder and a state directory.
struct Paths {
  mossgate::testsupport::TempDir tmp;
  grantCtx ctx;
  std::string file;
  Paths() {
    const std::string root = std::filesystem::canonical(tmp.path()).string();
    std::filesystem::create_directories(root + "/home/proj/src");
    std::filesystem::create_directories(root + "/home/.config/mossgate-host");
    file = root + "/home/proj/src/main.c";
    std::ofstream(file) << "x";
    ctx.home = root + "/home";
    ctx.folder = root + "/home/proj";
    ctx.mode = "normal";
    ctx.cwd = ctx.folder;
    ctx.stateDir = root + "/home/.config/mossgate-host";
    ctx.rootDir = "/etc/mossgate-host";
    ctx.pathDirs = {"/usr/local/bin", "/usr/bin", "/bin"};
  }
};

// pathWhy of an acceptable file (every rule is tried), for reading and for writing.
void BM_PathWhy(benchmark::State& state) {
  Paths p;
  const bool write = state.range(0) != 0;
  for (auto _ : state) {
    auto why = p.ctx.pathWhy(p.file, write);
    if (!why.empty()) state.SkipWithError("unexpected reason");
    benchmark::DoNotOptimize(why);
  }
}
BENCHMARK(BM_PathWhy)->Arg(0)->Arg(1);

// The whole judgement of one operand word: resolveAt, then pathWhy.
void BM_ResolveAndJudge(benchmark::State& state) {
  Paths p;
  for (auto _ : state) {
    auto at = p.ctx.resolveAt(p.ctx.cwd, "src/main.c");
    auto why = p.ctx.pathWhy(*at, false);
    benchmark::DoNotOptimize(why);
  }
}
BENCHMARK(BM_ResolveAndJudge);

// The peer: the /bin/sh start that runs the rendered line of every gated command.
using mossgate::benchsupport::BM_ShTrue;
BENCHMARK(BM_ShTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return mossgate::benchsupport::shellSharesMain(argc, argv, 28); }
