// /proc/<pid>/stat, status and cmdline texts: the command name and the arguments inside
// them are chosen by whoever runs the process, so the parsers see hostile bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/proctable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = mossgate::platform::parseProcStat(text, 1'700'000'000'000'000, 100)) {
    // The name lies inside the text; the start time is never before boot.
    if (info->comm.size() > size || info->start < 1'700'000'000'000'000) __builtin_trap();
  }
  (void)mossgate::platform::parseProcStat(text, 0, 1);
  (void)mossgate::platform::parseStatusUid(text);
  // Arguments: as many as there are zero-ended pieces, together no longer than the text.
  std::size_t total = 0;
  for (const auto& a : mossgate::platform::parseCmdline(text)) total += a.size() + 1;
  if (total > size + 1) __builtin_trap();
  return 0;
}
