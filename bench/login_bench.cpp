// Login forwarding on the output path: `cat` of a 100 MiB file full of URLs in a real PTY
// session, three ways in the same run: attention off (the peer: the same host without the
// feature), attention on with login forwarding off, and attention on with login
// forwarding on. With forwarding on, every output chunk that holds "//" or "https" asks
// the process table for the terminal's foreground job (here `cat`, not a login tool, so
// the lookup ends there); a chunk without one costs a single search.
//
// Expectations: forwarding on costs a few percent of throughput at most over attention
// with forwarding off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/login.h"
#include "pkg/termhost/attn/process.h"
#include "pkg/termhost/supervise/process_ctl.h"
#include "pkg/termhost/session/sessions.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kFileMiB = 100;

// Writes mb MiB of lines full of links (one a device-login link that is admitted for
// `gh`, the rest ordinary pages); returns the bytes the terminal shows (each "\n"
// becomes "\r\n").
std::uint64_t makeURLFile(const std::string& path, std::uint64_t mb) {
  std::string block;
  int i = 0;
  while (block.size() < kMiB)
    block += "see https://example.com/docs/page/" + std::to_string(i++) +
             "?ref=readme and https://github.com/login/device\n";
  block.resize(kMiB);
  block.back() = '\n';
  const auto nl = static_cast<std::uint64_t>(std::count(block.begin(), block.end(), '\n'));
  std::ofstream f(path, std::ios::binary);
  for (std::uint64_t k = 0; k < mb; ++k) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  return mb * (kMiB + nl);
}

enum Mode : int { kAttnOff = 0, kLoginOff = 1, kLoginOn = 2 };

void BM_LoginCat100MB(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  benchsupport::CatHost host;
  const std::string file = host.dir.str() + "/urls.txt";
  const std::uint64_t termBytes = makeURLFile(file, kFileMiB);
  std::shared_ptr<AttnPC> pc;
  std::shared_ptr<AttnLoginFwd> login;
  if (mode != kAttnOff) {
    AttnConfig cfg;  // the real clock and the 500 ms tick
    AttnCallouts co;
    AttnPC::Config pcc;
    pcc.ops = std::make_shared<sysPC>();
    pc = std::make_shared<AttnPC>(std::move(pcc));
    AttnPC::install(pc, co);
    AttnLoginFwd::Config lc;
    lc.On = [mode] { return mode == kLoginOn; };
    lc.Pc = pc;
    login = std::make_shared<AttnLoginFwd>(std::move(lc));
    AttnLoginFwd::install(login, co);
    auto f = std::make_shared<AttnFeature>(cfg, host.dir.str() + "/attn.sock", std::move(co));
    pc->bind(*f);
    login->bind(*f);
    host.mc.Features.push_back(f);
  }
  host.run(state, file, termBytes);
  state.SetLabel(mode == kAttnOff ? "attention off" : mode == kLoginOff ? "attention on, login off" : "attention on, login on");
}
BENCHMARK(BM_LoginCat100MB)
    ->Arg(kAttnOff)
    ->Arg(kLoginOff)
    ->Arg(kLoginOn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
