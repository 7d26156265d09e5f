// Scrollback ring throughput: appending shell output in reader-sized chunks, and
// replaying the whole ring to an attaching client in data-frame-sized pieces. The
// std::deque rows are the container one would reach for instead, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "pkg/termhost/proto/ring.h"

namespace {

constexpr std::size_t kRingBytes = 2 * 1024 * 1024;
constexpr std::size_t kFrameBytes = 65518;

std::vector<std::uint8_t> chunkOf(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>('a' + i % 26);
  return v;
}

void BM_RingAppend(benchmark::State& state) {
  auto chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  mossgate::termhost::Ring ring(kRingBytes);
  for (auto _ : state) {
    ring.append(chunk);
    benchmark::DoNotOptimize(ring.end());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RingAppend)->Arg(64)->Arg(4096)->Arg(16384);

void BM_DequeAppend(benchmark::State& state) {
  auto chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  std::deque<std::uint8_t> dq;
  for (auto _ : state) {
    dq.insert(dq.end(), chunk.begin(), chunk.end());
    if (dq.size() > kRingBytes) dq.erase(dq.begin(), dq.begin() + (dq.size() - kRingBytes));
    benchmark::DoNotOptimize(dq.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DequeAppend)->Arg(64)->Arg(4096)->Arg(16384);

// Replays a full 2 MiB ring from its oldest byte, one frame-sized read at a time.
void BM_RingReplay(benchmark::State& state) {
  mossgate::termhost::Ring ring(kRingBytes);
  auto chunk = chunkOf(16384);
  for (std::size_t i = 0; i < kRingBytes / chunk.size() + 7; ++i) ring.append(chunk);
  std::vector<std::uint8_t> buf;
  for (auto _ : state) {
    for (std::uint64_t at = ring.start(); at < ring.end();) {
      ring.readInto(at, kFrameBytes, buf);
      benchmark::DoNotOptimize(buf.data());
      at += buf.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(ring.size()));
}
BENCHMARK(BM_RingReplay);

void BM_DequeReplay(benchmark::State& state) {
  std::deque<std::uint8_t> dq;
  auto chunk = chunkOf(16384);
  while (dq.size() < kRingBytes) dq.insert(dq.end(), chunk.begin(), chunk.end());
  std::vector<std::uint8_t> buf;
  for (auto _ : state) {
    for (std::size_t at = 0; at < dq.size();) {
      std::size_t n = std::min(kFrameBytes, dq.size() - at);
      buf.assign(dq.begin() + static_cast<std::ptrdiff_t>(at),
                 dq.begin() + static_cast<std::ptrdiff_t>(at + n));
      benchmark::DoNotOptimize(buf.data());
      at += n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(dq.size()));
}
BENCHMARK(BM_DequeReplay);

}  // namespace

BENCHMARK_MAIN();
