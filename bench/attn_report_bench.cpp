// Attention reports: sealing a report of 12 sessions (plaintext encode, shedding check,
// padding, AES-256-GCM, base64url) and a reporter pass over an unchanged list (the
// common case: one JSON encode and a compare, no sealing, no Ky call). The peer row
// dumps the same items with nlohmann's own dump, measured in the same run: the cost of
// the JSON alone, which sealing adds encryption and framing to.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/termhost/attn/key.h"
#include "pkg/termhost/attn/report.h"
#include "test/support/tempdir.h"

namespace {

using namespace mossgate::termhost;
using mossgate::base::Json;

std::vector<AttnReportItem> items() {
  std::vector<AttnReportItem> v;
  for (int i = 0; i < 12; ++i) {
    Json o = Json::object();
    o["sid"] = i + 1;
    o["attn"] = i % 3 == 0 ? std::string(32, 'a' + i % 6) : "";
    o["state"] = i % 3 == 0 ? "waiting" : "working";
    o["src"] = "hook";
    o["agent"] = "claude";
    o["name"] = "project-" + std::to_string(i);
    v.push_back(o);
  }
  return v;
}

class NullSink final : public attnSink {
 public:
  bool AttnAllowed() override { return true; }
  std::expected<void, std::string> ReportAttn(const mossgate::base::ContextPtr&, std::string_view, bool) override {
    return {};
  }
};

void BM_AttnSeal(benchmark::State& state) {
  mossgate::testsupport::TempDir d;
  auto keys = *AttnKeys::Open(d.str());
  (void)keys->Ensure("0x1111111111111111111111111111111111111111");
  const auto list = items();
  for (auto _ : state) {
    auto s = keys->Seal("device-1", list, 1700000000000);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AttnSeal);

void BM_JsonDumpPeer(benchmark::State& state) {
  const Json list(items());
  for (auto _ : state) {
    std::string s = list.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_JsonDumpPeer);

void BM_ReporterUnchangedPass(benchmark::State& state) {
  mossgate::testsupport::TempDir d;
  auto keys = *AttnKeys::Open(d.str());
  (void)keys->Ensure("0x1111111111111111111111111111111111111111");
  auto local = std::make_shared<attnState>();
  local->apply(AttnSettings{.Mode = "on"});
  const auto list = items();
  AttnReporterConfig c;
  c.Sink = std::make_shared<NullSink>();
  c.Seal = keys;
  c.Device = "device-1";
  c.Snapshot = [&] { return list; };
  c.Local = local;
  attnReporter rep(std::move(c));
  auto ctx = mossgate::base::Context::background();
  auto now = std::chrono::system_clock::now();
  rep.once(ctx, now);
  now += std::chrono::seconds(3);
  for (auto _ : state) benchmark::DoNotOptimize(rep.once(ctx, now));
}
BENCHMARK(BM_ReporterUnchangedPass);

}  // namespace

BENCHMARK_MAIN();
