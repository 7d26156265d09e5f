// Reads arbitrary text as an RFC 3339 time and as a duration: nothing may crash, and
// whatever is accepted is written out and read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = mossgate::base::parseRFC3339(text)) {
    auto back = mossgate::base::parseRFC3339(mossgate::base::formatRFC3339Nano(*t));
    if (!back || *back != *t) std::abort();
  } else if (t.error().empty()) {
    std::abort();
  }
  if (auto d = mossgate::base::parseDuration(text)) {
    auto back = mossgate::base::parseDuration(mossgate::base::formatDuration(*d));
    if (!back || *back != *d) std::abort();
  } else if (d.error().empty()) {
    std::abort();
  }
  return 0;
}
