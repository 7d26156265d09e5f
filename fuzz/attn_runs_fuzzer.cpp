// Reads arbitrary bytes as "attn_runs.json": the reader never crashes, every record it
// keeps has a valid id, an absolute top and an agent, there are at most 32, and what it
// keeps encodes to a file that reads back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/termhost/agents/run_store.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto recs = decodeRunsFile(text);
  check(recs.size() <= kRunRecsMax);
  for (const runRec& r : recs) {
    check(runIDOK(r.ID));
    check(!r.Top.empty() && r.Top.front() == '/');
    check(!r.Agents.empty());
  }
  const std::string enc = encodeRunsFile(recs);
  check(!enc.empty() && enc.back() == '\n');
  check(decodeRunsFile(enc) == recs);
  return 0;
}
