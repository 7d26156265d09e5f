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

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "pkg/termhost/attn/attn_feature.h"
#include "pkg/termhost/attn/attn_login.h"
#include "pkg/termhost/attn/attn_pc.h"
#include "pkg/termhost/attn/attn_pc_ctl.h"
#include "pkg/termhost/pty/pty_unix.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/tempdir.h"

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

// Counts a session's output and wakes the benchmark when a target is reached; present in
// every run.
class OutputCounter : public FeatureOf<std::monostate> {
 public:
  FeatureInfo info() const override { return {}; }
  void sessionOutput(Manager&, Session&, base::ByteView data) override {
    std::lock_guard lk(mu_);
    bytes_ += data.size();
    if (bytes_ >= target_) cv_.notify_all();
  }
  void expect(std::uint64_t more) {
    std::lock_guard lk(mu_);
    target_ = bytes_ + more;
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_ >= target_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  std::uint64_t target_ = ~std::uint64_t{0};
};

enum Mode : int { kAttnOff = 0, kLoginOff = 1, kLoginOn = 2 };

void BM_LoginCat100MB(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  testsupport::TempDir dir;
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("HOME", dir.str().c_str(), 1);
  ::unsetenv("ENV");
  const std::string file = dir.str() + "/urls.txt";
  const std::uint64_t termBytes = makeURLFile(file, kFileMiB);

  auto counter = std::make_shared<OutputCounter>();
  ManagerConfig mc;
  mc.Housekeeping = 1h;
  mc.SpawnEnv = PTYEnvSpawner({});
  mc.Features = {counter};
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
    auto f = std::make_shared<AttnFeature>(cfg, dir.str() + "/attn.sock", std::move(co));
    pc->bind(*f);
    login->bind(*f);
    mc.Features.push_back(f);
  }
  auto m = Manager::NewManager(std::move(mc));
  SessionPtr s;
  {
    std::lock_guard lk(m->mu());
    auto r = m->spawnIn("bench", 0, 80, 24);
    if (!r) {
      state.SkipWithError("spawn failed");
      return;
    }
    Actor a;
    a.Kind = std::string(kActorWallet);
    m->addSessionLocked(*r, a);
    s = *r;
  }
  std::this_thread::sleep_for(200ms);  // the shell is up
  const std::string cmd = "cat " + file + "\n";
  for (auto _ : state) {
    counter->expect(termBytes);
    {
      std::lock_guard in(s->inputMu);
      (void)s->proc->Write(base::asBytes(cmd));
    }
    if (!counter->wait(120s)) {
      state.SkipWithError("output did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * termBytes));
  state.SetLabel(mode == kAttnOff ? "attention off" : mode == kLoginOff ? "attention on, login off" : "attention on, login on");
  m->Stop();
  m->WaitTasks(20s);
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
