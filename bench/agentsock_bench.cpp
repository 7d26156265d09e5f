// The agent socket's codecs: the daemon's DecodeJSON and EncodeJSON of a "key" and an
// "abs" message, beside nlohmann's plain parse of the same bytes (the floor: a parse
// without the field reads, the lenient lookups or the encoder), and the agent's
// FrameDecoder fed one byte at a time and with one 8 MiB frame. Then the server: 100 KiB
// access units from a socket through the reading loop to the video callback (MB/s and
// p99 per unit) beside a bare read loop of the same bytes, and Key calls per second
// beside one write per encoded message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pkg/base/bytes.h"
#include "pkg/deskagent/core/wire.h"
#include "pkg/deskhost/agentsock/server.h"
#include "pkg/deskhost/agentsock/wire.h"
#include "bench/bench_support.h"
#include "test/support/tempdir.h"

namespace {

namespace dh = mossgate::deskhost;
namespace da = mossgate::deskagent;
using mossgate::base::Bytes;

dh::Msg message(int which) {
  dh::Msg m;
  if (which == 0) {
    m.T = "key";
    m.VK = 0x41;
    m.Down = true;
  } else {
    m.T = "abs";
    m.X = 0.4321;
    m.Y = 0.875;
  }
  return m;
}

const std::string& textOf(int which) {
  static const std::string texts[] = {*dh::EncodeJSON(message(0)), *dh::EncodeJSON(message(1))};
  return texts[which];
}

void BM_DecodeJSON(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = dh::DecodeJSON(mossgate::base::asBytes(text));
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(text);
}
BENCHMARK(BM_DecodeJSON)->Arg(0)->Arg(1);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.SetLabel(text);
}
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1);

void BM_EncodeJSON(benchmark::State& state) {
  const dh::Msg m = message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = dh::EncodeJSON(m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeJSON)->Arg(0)->Arg(1);

void BM_AgentParse(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto c = da::Command::parse(mossgate::base::asBytes(text));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_AgentParse)->Arg(0)->Arg(1);

// 64 small frames, appended one byte at a time, each frame taken as soon as it is whole.
void BM_FrameDecoderByteAppends(benchmark::State& state) {
  Bytes stream;
  for (int i = 0; i < 64; ++i) {
    const Bytes f = *da::FrameCodec::frame(da::Wire::typeJSON, mossgate::base::asBytes(textOf(i % 2)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (auto _ : state) {
    da::FrameDecoder d;
    int frames = 0;
    for (std::uint8_t b : stream) {
      d.append(mossgate::base::ByteView(&b, 1));
      if (auto f = d.next(); f && *f) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameDecoderByteAppends);

// One frame of the largest size, appended in one piece.
void BM_FrameDecoderBigFrame(benchmark::State& state) {
  const Bytes frame = *da::FrameCodec::frame(da::Wire::typeAU, Bytes(da::Wire::maxFrame - 1, 0x5A));
  for (auto _ : state) {
    da::FrameDecoder d;
    d.append(frame);
    auto f = d.next();
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameDecoderBigFrame)->Unit(benchmark::kMillisecond);


// ---- The server ----

constexpr std::size_t kAUSize = 100 * 1024;

Bytes auFrame() {
  Bytes f(5 + 5 + kAUSize, 0x55);
  const std::uint32_t n = static_cast<std::uint32_t>(f.size() - 4);
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  f[4] = dh::kTypeAU;
  f[5] = 1;  // key frame
  f[6] = f[7] = f[8] = 0;
  f[9] = 100;
  return f;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A server with one connected agent on a plain socket (hello said and answered).
struct ServerRig {
  mossgate::testsupport::TempDir tmp;
  std::unique_ptr<dh::Server> srv;
  int fd = -1;

  ServerRig() {
    dh::Config cfg;
    cfg.PeerOK = [](int) { return true; };
    const std::string path = (tmp / "agent.sock").string();
    auto s = dh::Server::Listen(path, cfg);
    if (!s) return;
    srv = std::move(*s);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    dh::Msg hello;
    hello.T = "hello";
    hello.V = 1;
    auto f = dh::EncodeFrame(hello);
    writeAll(fd, f->data(), f->size());
    std::uint8_t buf[64];
    (void)!::read(fd, buf, sizeof buf);
    while (!srv->status().Connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServerRig() {
    if (fd >= 0) ::close(fd);
    if (srv) (void)srv->Close();
  }
};

void reportLatency(benchmark::State& state, std::vector<double>& us) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAUSize));
  state.counters["p50_us"] = mossgate::benchsupport::pct(us, 0.5);
  state.counters["p99_us"] = mossgate::benchsupport::pct(us, 0.99);
}

void BM_ServerAUToCallback(benchmark::State& state) {
  ServerRig rig;
  if (!rig.srv) {
    state.SkipWithError("no server");
    return;
  }
  std::atomic<std::uint64_t> delivered{0};
  (void)rig.srv->StartVideo({1920, 1080, 30, 0}, [&](const mossgate::deskhost::agent::AccessUnit& au) {
    benchmark::DoNotOptimize(au.Data.data());
    delivered.fetch_add(1, std::memory_order_release);
  });
  const Bytes frame = auFrame();
  std::vector<double> us;
  std::uint64_t want = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    writeAll(rig.fd, frame.data(), frame.size());
    ++want;
    while (delivered.load(std::memory_order_acquire) < want) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  reportLatency(state, us);
}
BENCHMARK(BM_ServerAUToCallback)->UseRealTime();

// The peer: the same frames over a socket pair, read by a bare loop of read calls into
// one buffer on another thread.
void BM_BareReadLoop(benchmark::State& state) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const Bytes frame = auFrame();
  std::atomic<std::uint64_t> delivered{0};
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(sp[1], buf.data(), buf.size());
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
      while (got >= frame.size()) {
        got -= frame.size();
        delivered.fetch_add(1, std::memory_order_release);
      }
    }
  });
  std::vector<double> us;
  std::uint64_t want = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    writeAll(sp[0], frame.data(), frame.size());
    ++want;
    while (delivered.load(std::memory_order_acquire) < want) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::shutdown(sp[0], SHUT_RDWR);
  reader.join();
  ::close(sp[0]);
  ::close(sp[1]);
  reportLatency(state, us);
}
BENCHMARK(BM_BareReadLoop)->UseRealTime();

// Drains a socket on a thread of its own until it closes.
std::jthread drain(int fd) {
  return std::jthread([fd] {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
}

void BM_ServerKey(benchmark::State& state) {
  ServerRig rig;
  if (!rig.srv) {
    state.SkipWithError("no server");
    return;
  }
  auto drainer = drain(rig.fd);
  // Bursts of 1000 calls, each timed until the writer has taken every frame, so the
  // figure is what reaches the socket, not only what was queued.
  constexpr int kBurst = 1000;
  std::int64_t failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i)
      if (!rig.srv->Key(0x41, true)) ++failed;
    while (rig.srv->queuedFrames() > 0) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["failed"] = static_cast<double>(failed);
  (void)rig.srv->Close();
  ::shutdown(rig.fd, SHUT_RDWR);
}
BENCHMARK(BM_ServerKey);

// The peer: one write per encoded message on a socket pair drained by another thread.
void BM_WritePerMessage(benchmark::State& state) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  auto drainer = drain(sp[1]);
  dh::Msg m;
  m.T = "key";
  m.VK = 0x41;
  m.Down = true;
  for (auto _ : state) {
    auto f = dh::EncodeFrame(m);
    writeAll(sp[0], f->data(), f->size());
  }
  state.SetItemsProcessed(state.iterations());
  ::shutdown(sp[0], SHUT_RDWR);
  drainer.join();
  ::close(sp[0]);
  ::close(sp[1]);
}
BENCHMARK(BM_WritePerMessage);

}  // namespace

BENCHMARK_MAIN();
