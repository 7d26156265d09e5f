// The code terminal's key exchange, host side: one responder run (scalar, generator from
// the code, message, K with the controller's message, ISK, both tags), as BeginTerm does
// it, beside the Node controller's time per exchange (@noble/curves, the initiator's
// generator, message, K, ISK and tags) timed in the same run. Aim: well under 1 ms per
// exchange on the host. A summary closes the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "pkg/deskhost/codemode/cpace.h"
#include "test/support/node_peer.h"

namespace {

using namespace mossgate;
using namespace mossgate::deskhost::codemode;

const base::Bytes kCI(80, 3);
const base::Bytes kSID(32, 5);
const std::string kCode = "K7PQ2M9X";

testsupport::NodePeer* node() {
  static testsupport::NodePeer* peer = [] {
    auto p = testsupport::NodePeer::start("cpace_peer.js");
    return p ? p->release() : nullptr;
  }();
  return peer;
}

void BM_CPaceHostExchange(benchmark::State& state) {
  auto cy = CPaceSampleScalar(cpaceSystemRandom());
  const CPacePoint ctrl = *CPaceMessage(*cy, CPaceGenerator(base::asBytes(kCode), kCI, kSID));
  const CPaceRandom random = cpaceSystemRandom();
  for (auto _ : state) {
    auto y = CPaceSampleScalar(random);
    auto msg = CPaceMessage(*y, CPaceGenerator(base::asBytes(kCode), kCI, kSID));
    auto k = CPaceK(*y, ctrl);
    auto isk = CPaceISK(kSID, *k, ctrl, {}, *msg, {});
    TermTagPair t = TermTags(isk, ctrl, *msg);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CPaceHostExchange);

// The peer: 50 initiator runs in a row inside Node per iteration; each iteration's time
// is Node's time per exchange.
void BM_NodeInitiatorExchange(benchmark::State& state) {
  for (auto _ : state) {
    auto line = node() ? node()->call(R"({"op":"time","n":50})", std::chrono::seconds(60))
                       : std::expected<std::string, std::string>(std::unexpected("no node"));
    auto r = line ? base::parseJSON(*line) : std::unexpected(std::string("no reply"));
    if (!r || !r->contains("usPerExchange")) {
      state.SkipWithError("the Node harness did not answer");
      break;
    }
    state.SetIterationTime((*r)["usPerExchange"].get<double>() * 1e-6);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeInitiatorExchange)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::SummaryReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double host = reporter.ns("BM_CPaceHostExchange");
  const double nodeNs = reporter.ns("BM_NodeInitiatorExchange");
  if (host > 0 && nodeNs > 0) {
    std::printf("\nper exchange: host side %.1f us (aim < 1000 us), Node initiator %.1f us\n", host / 1e3,
                nodeNs / 1e3);
  }
  if (node()) delete node();
  return 0;
}
