// The screen agent's daemon link carrying video: 100 KB access units through DaemonLink
// to the daemon's own agent socket server (the video callback), beside plain write(2)
// of the same frames on a socket pair read by a bare loop, in the same run.
//   *_Throughput: units as fast as they go (the link holds back above 4 MiB queued, as
//                 the controller does); bytes per second.
//   *_SmallBehindUnits: units paced at 20 Mbit/s, each followed by a small message (a
//                 cursor report); the small message's delay from send to its arrival
//                 (p50/p99 in microseconds).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/base/bytes.h"
#include "pkg/deskagent/agent/link.h"
#include "pkg/deskagent/core/wire.h"
#include "pkg/deskhost/agentsock/server.h"
#include "test/support/tempdir.h"

namespace {

namespace da = mossgate::deskagent;
namespace dh = mossgate::deskhost;
using mossgate::base::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAUSize = 100 * 1000;
// 100 KB at 20 Mbit/s: one unit every 40 ms.
constexpr auto kPace = std::chrono::milliseconds(40);
constexpr std::size_t kHoldBack = 4u << 20;

const Bytes& unitPayload() {
  static const Bytes p = da::FrameCodec::auPayload(true, 40000, Bytes(kAUSize, 0x55));
  return p;
}

struct LinkRig {
  mossgate::testsupport::TempDir tmp;
  std::unique_ptr<dh::Server> srv;
  std::unique_ptr<da::DaemonLink> link;
  std::atomic<std::uint64_t> delivered{0};

  LinkRig() {
    const std::string path = (tmp / "agent.sock").string();
    auto s = dh::Server::Listen(path, dh::Config{});
    if (!s) return;
    srv = std::move(*s);
    da::DaemonLink::Options o;
    o.log = [](std::string_view) {};
    link = std::make_unique<da::DaemonLink>(path, o);
    link->onConnect = [this] {
      link->send(da::Wire::typeJSON, da::Outgoing::hello(da::Wire::agentName, da::TCCState{true, true, 1}));
    };
    link->start();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!srv->status().Connected && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)srv->StartVideo({1920, 1080, 30, 0}, [this](const dh::agent::AccessUnit& au) {
      benchmark::DoNotOptimize(au.Data.data());
      delivered.fetch_add(1, std::memory_order_release);
    });
  }
  ~LinkRig() {
    link.reset();
    if (srv) (void)srv->Close();
  }
  bool ok() const { return srv && srv->status().Connected; }
};

// The peer: a socket pair, written with write(2), read by a bare loop that counts whole
// frames of the two sizes.
struct PairRig {
  int sp[2] = {-1, -1};
  std::atomic<std::uint64_t> bytes{0};
  std::jthread reader;

  PairRig() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return;
    reader = std::jthread([this] {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        const ssize_t n = ::read(sp[1], buf.data(), buf.size());
        if (n <= 0) return;
        bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
      }
    });
  }
  ~PairRig() {
    ::shutdown(sp[0], SHUT_RDWR);
    if (reader.joinable()) reader.join();
    ::close(sp[0]);
    ::close(sp[1]);
  }
  void write(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(sp[0], b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void waitFor(std::uint64_t total) {
    while (bytes.load(std::memory_order_acquire) < total) {
    }
  }
};

void BM_Link_Throughput(benchmark::State& state) {
  LinkRig rig;
  if (!rig.ok()) {
    state.SkipWithError("no server");
    return;
  }
  std::uint64_t sent = 0;
  for (auto _ : state) {
    while (rig.link->pendingBytes() > kHoldBack) std::this_thread::yield();
    rig.link->send(da::Wire::typeAU, unitPayload());
    ++sent;
  }
  while (rig.delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kAUSize));
}
BENCHMARK(BM_Link_Throughput)->UseRealTime();

void BM_Write2_Throughput(benchmark::State& state) {
  PairRig rig;
  const Bytes frame = *da::FrameCodec::frame(da::Wire::typeAU, unitPayload());
  std::uint64_t total = 0;
  for (auto _ : state) {
    rig.write(frame);
    total += frame.size();
  }
  rig.waitFor(total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAUSize));
}
BENCHMARK(BM_Write2_Throughput)->UseRealTime();

void report(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = mossgate::benchsupport::pct(us, 0.5);
  state.counters["p99_us"] = mossgate::benchsupport::pct(us, 0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAUSize));
}

void BM_Link_SmallBehindUnits(benchmark::State& state) {
  LinkRig rig;
  if (!rig.ok()) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<double> us;
  std::uint32_t i = 0;
  auto next = Clock::now();
  for (auto _ : state) {
    ++i;
    rig.link->send(da::Wire::typeAU, unitPayload());
    const auto t0 = Clock::now();
    rig.link->send(da::Wire::typeJSON, da::Outgoing::cursor(i, 1, 1920, 1080));
    while (rig.srv->CursorPos().X != i) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    next += kPace;
    std::this_thread::sleep_until(next);
  }
  report(state, us);
}
BENCHMARK(BM_Link_SmallBehindUnits)->Iterations(100)->UseRealTime();

void BM_Write2_SmallBehindUnits(benchmark::State& state) {
  PairRig rig;
  const Bytes unit = *da::FrameCodec::frame(da::Wire::typeAU, unitPayload());
  std::vector<double> us;
  std::uint64_t total = 0;
  std::uint32_t i = 0;
  auto next = Clock::now();
  for (auto _ : state) {
    ++i;
    rig.write(unit);
    total += unit.size();
    const Bytes small = *da::FrameCodec::frame(da::Wire::typeJSON, da::Outgoing::cursor(i, 1, 1920, 1080));
    const auto t0 = Clock::now();
    rig.write(small);
    total += small.size();
    rig.waitFor(total);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    next += kPace;
    std::this_thread::sleep_until(next);
  }
  report(state, us);
}
BENCHMARK(BM_Write2_SmallBehindUnits)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
