// Feeds arbitrary bytes to the reader of the session records that the keeper hands back
// to a starting daemon. Checks: nothing crashes; a record that reads back writes a text
// that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/session/sessions.h"

namespace {

namespace th = mossgate::termhost;

using mossgate::fuzzsupport::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = th::keepSnap::parse(text);
  if (!s) return 0;
  const std::string once = s->json();
  auto again = th::keepSnap::parse(once);
  check(again.has_value());
  check(again->json() == once);
  (void)th::keepNameOK(s->Name);
  return 0;
}
