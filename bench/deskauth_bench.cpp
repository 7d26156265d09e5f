// Desktop authorization of one owner token: ParseTokenMode alone, and the parse plus
// the owner-wallet authorizer's local steps (role, wallet, pairing, owner pin, the
// nonce's window and the wallet's secp256k1 signature recovered over the personal
// message), beside ethers' verifyMessage of the same signature, timed by a Node child in
// the same run (the check a JavaScript service would make). The Ky call is not timed:
// it is a network round trip. A summary closes the run: our local steps as a share of
// ethers' time per token.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "pkg/base/strings.h"
#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/kyauth/authorizer.h"
#include "test/support/node_peer.h"

namespace {

using namespace mossgate;
namespace auth = deskhost::auth;

const std::string kOwnerKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
const std::string kDevice = "12345678";

// The Node child, started once: owner tokens and ethers' timing.
testsupport::NodePeer* node() {
  static testsupport::NodePeer* peer = [] {
    auto p = testsupport::NodePeer::start("owner_token.js");
    return p ? p->release() : nullptr;
  }();
  return peer;
}

base::Json ask(const base::Json& req) {
  if (!node()) return base::Json::object();
  auto line = node()->call(base::marshalJSON(req));
  if (!line) return base::Json::object();
  return base::parseJSON(*line).value_or(base::Json::object());
}

// A JSON owner token signed at the current minute.
const base::Json& token() {
  static base::Json t = ask({{"op", "token"}, {"key", kOwnerKey}, {"device", kDevice}});
  return t;
}

void BM_ParseTokenMode(benchmark::State& state) {
  const std::string tok = token().value("json", "");
  if (tok.empty()) {
    state.SkipWithError("no token: the Node harness did not answer");
    return;
  }
  for (auto _ : state) {
    auto c = auth::ParseTokenMode(tok, false);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTokenMode);

void BM_OwnerTokenLocalSteps(benchmark::State& state) {
  const std::string tok = token().value("json", "");
  if (tok.empty()) {
    state.SkipWithError("no token: the Node harness did not answer");
    return;
  }
  deskhost::kyauth::Authorizer a;
  const std::string paired = base::lowerASCII(token().value("wallet", ""));
  a.Pin = [paired] { return deskhost::ownerpin::ReadResult(deskhost::ownerpin::Pin{kDevice, paired}); };
  a.RequirePin = true;
  auth::Request req;
  req.DeviceID = kDevice;
  const base::SysTime now = base::SysTime(std::chrono::system_clock::now());
  std::size_t refused = 0;
  for (auto _ : state) {
    auto c = auth::ParseTokenMode(tok, false);
    req.Claims = std::move(*c);
    if (!a.localReason(req, paired, now).empty()) ++refused;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refused"] = static_cast<double>(refused);
  if (refused) state.SkipWithError("the token was refused");
}
BENCHMARK(BM_OwnerTokenLocalSteps);

// The peer: ethers.verifyMessage of the same kind of token, 200 in a row per iteration
// inside Node; each iteration's time is Node's time per token.
void BM_EthersVerifyMessage(benchmark::State& state) {
  for (auto _ : state) {
    base::Json r = ask({{"op", "verify_bench"}, {"key", kOwnerKey}, {"device", kDevice}, {"count", 200}});
    if (!r.contains("ns_per_op")) {
      state.SkipWithError("the Node harness did not answer");
      break;
    }
    state.SetIterationTime(r["ns_per_op"].get<double>() * 1e-9);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EthersVerifyMessage)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::SummaryReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double ours = reporter.ns("BM_OwnerTokenLocalSteps");
  const double parse = reporter.ns("BM_ParseTokenMode");
  const double ethers = reporter.ns("BM_EthersVerifyMessage");
  if (ours > 0 && ethers > 0) {
    std::printf("\nper owner token: parse %.2f us, parse + local steps %.1f us, ethers verifyMessage %.1f us "
                "(ours %.0f%% of ethers')\n",
                parse / 1e3, ours / 1e3, ethers / 1e3, 100.0 * ours / ethers);
  }
  if (node()) delete node();
  return 0;
}
