// Parses arbitrary bytes as a release manifest: nothing may crash, every refusal is one
// of the fixed texts, and an accepted manifest passes its own rules again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/hostupdate/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = mossgate::hostupdate::ParseManifestFor({}, text);
  if (m) {
    if (!m->validate({}) || size == 0 || size > mossgate::hostupdate::kMaxManifestBytes) std::abort();
  } else if (!m.error().starts_with("hostupdate: ")) {
    std::abort();
  }
  // A signature check never accepts with a key list of no real key.
  auto v = mossgate::hostupdate::VerifyManifestFor({}, text, text, {mossgate::base::Bytes(31, 0)});
  if (v) std::abort();
  (void)mossgate::hostupdate::validExpires(text);
  return 0;
}
