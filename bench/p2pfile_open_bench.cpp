// The file channel's set-up time, offer to open: the page (a werift peer) offers, the
// host's WebRTC stack (warmed, as the daemon warms it at start) answers, and the clock
// stops when the host's "mg-file" channel is open. The peer: a werift-to-werift pair
// doing the same in one Node process, offer to open. Both need routable addresses:
// run it as root through test/netns_run.sh (it re-runs itself there when started as
// root outside one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "pkg/base/json.h"
#include "pkg/rtc/engine.h"
#include "pkg/rtc/peer.h"
#include "test/support/netns.h"
#include "test/support/node_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace mossgate;

std::unique_ptr<testsupport::NodePeer>& page() {
  static std::unique_ptr<testsupport::NodePeer> p;
  if (!p) {
    auto s = testsupport::NodePeer::start("file_page.js", {"--serve"});
    if (s) p = std::move(*s);
  }
  return p;
}

base::Json call(const base::Json& req) {
  auto j = testsupport::controllerCall(*page(), req, 60s);
  return j ? *j : base::Json::object();
}

void BM_HostOfferToOpen(benchmark::State& state) {
  static auto eng = rtc::Engine::Start();
  if (!eng || !page()) return state.SkipWithError("no WebRTC stack or no Node harness");
  (*eng)->Warm();
  (*eng)->WaitWarm(30s);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string offer = call({{"op", "offer"}, {"p", "b"}}).value("sdp", "");
    rtc::PeerConfig cfg;
    cfg.LocalAddresses = std::vector<std::string>{"198.18.0.1"};
    auto pc = rtc::PeerConnection::New(*eng, cfg);
    if (!pc) return state.SkipWithError("peer");
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    (*pc)->onDataChannel([&](std::shared_ptr<rtc::DataChannel>) {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    });
    if (!(*pc)->setRemoteDescription("offer", offer)) return state.SkipWithError("offer");
    auto ans = (*pc)->createAnswer();
    if (!ans || !(*pc)->setLocalDescription("answer", *ans)) return state.SkipWithError("answer");
    (*pc)->waitGatheringComplete(5s);
    auto local = (*pc)->localDescription();
    const base::Json answered = call({{"op", "answer"}, {"p", "b"}, {"sdp", local.value_or("")}});
    if (!answered.value("ok", false)) return state.SkipWithError(("page: " + answered.dump()).c_str());
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 30s, [&] { return open; })) return state.SkipWithError("no open");
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    (*pc)->close();
    (*pc)->waitClosed(10s);
    call({{"op", "close"}, {"p", "b"}});
  }
}
BENCHMARK(BM_HostOfferToOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WeriftPairOfferToOpen(benchmark::State& state) {
  if (!page()) return state.SkipWithError("no Node harness");
  call({{"op", "pair"}, {"count", 1}});  // the first pair loads werift's code paths
  for (auto _ : state) {
    base::Json r = call({{"op", "pair"}, {"count", 1}});
    if (!r.contains("ms")) return state.SkipWithError("pair");
    state.SetIterationTime(r["ms"][0].get<double>() / 1000.0);
  }
}
BENCHMARK(BM_WeriftPairOfferToOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (!testsupport::inNetns()) {
    if (geteuid() != 0) {
      std::fprintf(stderr, "p2pfile_open_bench: run as root (it needs a private network namespace)\n");
      return 1;
    }
    const std::string script = std::string(build::kSourceDir) + "/test/netns_run.sh";
    std::vector<char*> args{const_cast<char*>(script.c_str())};
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("MG_NETNS_USER", "root", 0);
    ::execv(script.c_str(), args.data());
    std::perror("exec netns_run.sh");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
