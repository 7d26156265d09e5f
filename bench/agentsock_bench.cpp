// The agent socket's codecs: the daemon's DecodeJSON and EncodeJSON of a "key" and an
// "abs" message, beside nlohmann's plain parse of the same bytes (the floor: a parse
// without the field reads, the lenient lookups or the encoder), and the agent's
// FrameDecoder fed one byte at a time and with one 8 MiB frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/base/bytes.h"
#include "pkg/deskagent/core/wire.h"
#include "pkg/deskhost/agentsock/wire.h"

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

}  // namespace

BENCHMARK_MAIN();
