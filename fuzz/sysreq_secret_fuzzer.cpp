// The password decoder over arbitrary literals: nothing may crash, and a literal that
// decodes holds no more bytes than the literal itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/hostsys/secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view lit(reinterpret_cast<const char*>(data), size);
  auto s = mossgate::hostsys::Secret::Decode(lit);
  if (s) {
    if (s->size() + 2 > lit.size()) std::abort();
    s->Wipe();
    for (auto b : s->bytes())
      if (b != 0) std::abort();
  } else if (s.error() != "hostsys: bad secret string") {
    std::abort();
  }
  return 0;
}
