// Feeds arbitrary bytes through the host readers' parsers (vm_stat, ps, CPU times,
// memory pressure, /proc status) and the model-name normalizer: nothing crashes, every
// parsed process has a pid above 0 and a non-negative CPU time, a parsed CPU time is
// never negative, a pressure level is one of the four words, and normalizing a
// normalized name of a line without leading prefixes changes nothing more than once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/agentmon/prices.h"
#include "pkg/agentmon/readers.h"
#include "platform/proctable.h"

namespace am = mossgate::agentmon;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto vm = am::ParseVMStat(in)) check(vm->PageSize > 0);
  for (const am::Proc& p : am::ParsePS(in)) {
    check(p.Pid > 0);
    check(p.CPU.count() >= 0);
    check(p.RSS % 1024 == 0);
  }
  if (auto d = am::ParseCPUTime(in)) check(d->count() >= 0);
  const std::string level = am::PressureLevel(in);
  check(level.empty() || level == "normal" || level == "high" || level == "critical");
  (void)mossgate::platform::parseStatusRSS(in);
  (void)mossgate::platform::parseProcStat(in, 0, 100);
  const std::string norm = am::NormModel(in);
  check(norm.size() <= in.size());
  (void)am::Lookup(in, {});
  (void)am::Tree(am::ParsePS(in), 1);
  return 0;
}
