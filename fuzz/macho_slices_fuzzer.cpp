// Splits arbitrary bytes into Mach-O slices: nothing may crash or read outside the data,
// and every slice returned lies inside it and starts with a 64-bit Mach-O magic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pkg/hostsys/install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mossgate::base::ByteView in(data, size);
  auto slices = mossgate::hostsys::Slices(in);
  if (slices) {
    if (slices->empty() || slices->size() > 8) std::abort();
    for (const auto& s : *slices) {
      if (s.data() < data || s.data() + s.size() > data + size || s.size() < 4) std::abort();
      static constexpr std::uint8_t le[] = {0xCF, 0xFA, 0xED, 0xFE};
      static constexpr std::uint8_t be[] = {0xFE, 0xED, 0xFA, 0xCF};
      if (std::memcmp(s.data(), le, 4) != 0 && std::memcmp(s.data(), be, 4) != 0) std::abort();
    }
  }
  (void)mossgate::hostsys::CheckSlices(in, {"MARK", "", "\xCF\xFA"});
  return 0;
}
