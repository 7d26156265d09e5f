// Throughput of the terminal frame parser and encoder, in bytes of wire data per
// second, for the largest frames (65518-byte payloads, 64 KiB on the wire) and for
// small 100-byte frames. A plain memcpy of the same bytes is measured beside them as
// the floor any framing layer pays.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pkg/termhost/proto/proto.h"

namespace {

using mossgate::base::ByteView;
using mossgate::base::Bytes;
namespace th = mossgate::termhost;

Bytes payloadOf(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

// A stream of frames whose encoded size stays below the parser's backlog limit, so it
// can be fed in one piece.
Bytes streamOf(std::size_t payloadSize, std::size_t count) {
  const Bytes payload = payloadOf(payloadSize);
  Bytes wire;
  for (std::size_t i = 0; i < count; ++i) {
    th::EncodeFrame(th::kFrameData, 0, 1, static_cast<std::uint32_t>(i + 1), payload, wire);
  }
  return wire;
}

// One record per frame, as the relay path delivers them: Feed then Next.
void BM_ParseLargeFrames(benchmark::State& state) {
  const Bytes frame = streamOf(th::kMaxFramePayload, 1);
  th::FrameParser parser;
  for (auto _ : state) {
    parser.Feed(frame);
    auto r = parser.Next();
    if (!r.hasFrame()) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(r.frame.Payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseLargeFrames);

// A byte stream read in 16 KiB pieces that do not line up with frame boundaries.
void BM_ParseLargeFramesInReads(benchmark::State& state) {
  const Bytes wire = streamOf(th::kMaxFramePayload, 3);
  const std::size_t read = 16384;
  th::FrameParser parser;
  for (auto _ : state) {
    for (std::size_t off = 0; off < wire.size(); off += read) {
      parser.Feed(ByteView(wire).subspan(off, std::min(read, wire.size() - off)));
      for (auto r = parser.Next(); r.hasFrame(); r = parser.Next()) {
        benchmark::DoNotOptimize(r.frame.Payload.data());
      }
    }
  }
  if (!parser.error().empty()) state.SkipWithError("parser error");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseLargeFramesInReads);

// Many 100-byte frames arriving in one piece.
void BM_ParseSmallFrames(benchmark::State& state) {
  const Bytes wire = streamOf(100, 2000);
  th::FrameParser parser;
  for (auto _ : state) {
    parser.Feed(wire);
    for (auto r = parser.Next(); r.hasFrame(); r = parser.Next()) {
      benchmark::DoNotOptimize(r.frame.Payload.data());
    }
  }
  if (!parser.error().empty() || parser.held() != 0) state.SkipWithError("parser state");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseSmallFrames);

// The writer encodes each frame into a fresh buffer.
void BM_EncodeLargeFrames(benchmark::State& state) {
  const Bytes payload = payloadOf(th::kMaxFramePayload);
  for (auto _ : state) {
    Bytes out;
    out.reserve(th::kFrameHeaderSize + payload.size());
    th::EncodeFrame(th::kFrameData, 0, 1, 1, payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (th::kFrameHeaderSize + payload.size())));
}
BENCHMARK(BM_EncodeLargeFrames);

void BM_EncodeSmallFrames(benchmark::State& state) {
  const Bytes payload = payloadOf(100);
  for (auto _ : state) {
    Bytes out;
    out.reserve(th::kFrameHeaderSize + payload.size());
    th::EncodeFrame(th::kFrameData, 0, 1, 1, payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (th::kFrameHeaderSize + payload.size())));
}
BENCHMARK(BM_EncodeSmallFrames);

// Chunking of a large terminal output burst (1 MiB) into data frames.
void BM_ChunkData(benchmark::State& state) {
  const Bytes payload = payloadOf(1 << 20);
  for (auto _ : state) {
    auto frames = th::chunkMessage(th::kFrameData, 1, payload);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ChunkData);

// Reference: copying a 64 KiB frame into a fresh buffer with memcpy.
void BM_MemcpyLargeFrame(benchmark::State& state) {
  const Bytes frame = streamOf(th::kMaxFramePayload, 1);
  for (auto _ : state) {
    Bytes out(frame.size());
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_MemcpyLargeFrame);

}  // namespace

BENCHMARK_MAIN();
