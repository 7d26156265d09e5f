// The update client's two bulk paths beside the tools a user would pick instead, in one
// run: HashFile over a 512 MiB package against `sha256sum`, and a 256 MiB package
// download over loopback HTTPS (streamed to disk and hashed in the same pass) against
// the `curl` command line writing the same file, from the same server
// (test/harness/update_server.js) with the same test CA.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "pkg/base/json.h"
#include "pkg/hostupdate/auto.h"
#include "test/support/harness.h"
#include "test/support/node_peer.h"
#include "test/support/tempdir.h"

namespace mossgate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kHashMiB = 512;
constexpr std::uint64_t kDownloadMiB = 256;
const std::string kPkg = "Mossgate-Host-1.1.0.pkg";

testsupport::TempDir& dir() {
  static testsupport::TempDir d;
  return d;
}

// A file of mib MiB of pseudo-random bytes (incompressible, as a package is).
void writeRandom(const fs::path& p, std::uint64_t mib) {
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 gen(42);
  std::string block(1 << 20, '\0');
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      const std::uint64_t v = gen();
      std::memcpy(block.data() + j, &v, 8);
    }
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

const std::string& hashInput() {
  static const std::string path = [] {
    const auto p = dir() / "hash-input.pkg";
    writeRandom(p, kHashMiB);
    return p.string();
  }();
  return path;
}

// The HTTPS server with the package, and a checker configured for it.
struct Served {
  testsupport::TestCA ca;
  std::unique_ptr<testsupport::NodePeer> server;
  int port = 0;
  std::string sha256;
  std::unique_ptr<hostupdate::Auto> checker;
  std::string error;
};

Served& served() {
  static Served s = [] {
    Served s;
    fs::create_directories(dir() / "srv");
    fs::create_directories(dir() / "ca");
    auto ca = testsupport::makeTestCA(dir() / "ca");
    if (!ca) {
      s.error = ca.error();
      return s;
    }
    s.ca = *ca;
    writeRandom(dir() / "srv" / kPkg, kDownloadMiB);
    s.sha256 = *hostupdate::HashFile((dir() / "srv" / kPkg).string());
    auto peer = testsupport::NodePeer::start(
        "update_server.js", {"--cert", s.ca.serverCert, "--key", s.ca.serverKey, "--root", (dir() / "srv").string()});
    if (!peer) {
      s.error = peer.error();
      return s;
    }
    s.server = std::move(*peer);
    auto ready = s.server->readLine(std::chrono::seconds(20));
    auto j = ready ? base::parseJSON(*ready) : std::unexpected(std::string("no ready line"));
    if (!j) {
      s.error = "update server did not start";
      return s;
    }
    s.port = (*j)["port"].get<int>();
    hostupdate::AutoConfig c;
    c.ManifestURL = "https://127.0.0.1:" + std::to_string(s.port) + "/m.json";
    c.Dir = (dir() / "updates").string();
    c.Current = "1.0.0";
    c.Keys = {base::Bytes(32, 1)};
    c.HTTP.caFile = s.ca.caCert;
    c.SessionActive = [](const base::ContextPtr&) -> std::expected<bool, std::string> { return false; };
    c.Apply = [](auto&&...) -> std::expected<void, std::string> { return {}; };
    auto a = hostupdate::Auto::NewAuto(std::move(c));
    if (!a) {
      s.error = a.error();
      return s;
    }
    s.checker = std::move(*a);
    return s;
  }();
  return s;
}

// Drains the server's request log so that its pipe never fills.
void drainLog() {
  while (served().server->readLine(std::chrono::milliseconds(1))) {
  }
}

void BM_HashFile(benchmark::State& state) {
  const std::string& p = hashInput();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto h = hostupdate::HashFile(p);
    if (!h) state.SkipWithError(h.error().c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kHashMiB << 20)));
}
BENCHMARK(BM_HashFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Sha256sum(benchmark::State& state) {
  const std::string& p = hashInput();
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (benchsupport::run({"sha256sum", p}) != 0) state.SkipWithError("sha256sum failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kHashMiB << 20)));
}
BENCHMARK(BM_Sha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Download(benchmark::State& state) {
  Served& s = served();
  if (!s.checker) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto target = dir() / "updates" / kPkg;
  for (auto _ : state) {
    fs::remove(target);
    auto t0 = Clock::now();
    auto r = s.checker->download(base::Context::background(), "1.1.0", kPkg, s.sha256,
                                 static_cast<std::int64_t>(kDownloadMiB << 20));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().c_str());
    drainLog();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kDownloadMiB << 20)));
}
BENCHMARK(BM_Download)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Curl(benchmark::State& state) {
  Served& s = served();
  if (!s.checker) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string out = (dir() / "curl.pkg").string();
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/" + kPkg;
  for (auto _ : state) {
    fs::remove(out);
    auto t0 = Clock::now();
    if (benchsupport::run({"curl", "-sSf", "--cacert", s.ca.caCert, "-o", out, url}) != 0)
      state.SkipWithError("curl failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    drainLog();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kDownloadMiB << 20)));
}
BENCHMARK(BM_Curl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mossgate

int main(int argc, char** argv) {
  using namespace mossgate;
  benchsupport::SummaryReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  auto line = [&](const char* what, const char* ours, const char* peer, const char* peerName, std::uint64_t mib) {
    const double a = reporter.ns(ours) / 1e9, b = reporter.ns(peer) / 1e9;
    if (a <= 0 || b <= 0) return;
    std::printf("%s: %.0f MB/s; %s: %.0f MB/s; ratio (ours/peer time) %.2f\n", what,
                static_cast<double>(mib << 20) / 1e6 / a, peerName, static_cast<double>(mib << 20) / 1e6 / b, a / b);
  };
  line("HashFile 512 MiB", "BM_HashFile", "BM_Sha256sum", "sha256sum", kHashMiB);
  line("download 256 MiB (streamed, hashed)", "BM_Download", "BM_Curl", "curl -o", kDownloadMiB);
  return 0;
}
