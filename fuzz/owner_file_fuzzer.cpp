// Reads arbitrary owner-file text: nothing may crash, an accepted uid is positive, and its
// decimal text is exactly the trimmed input (the shortest-form rule).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/strings.h"
#include "pkg/hostsys/owner_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uid = mossgate::hostsys::parseOwnerUID(text);
  if (uid) {
    if (*uid == 0 || std::to_string(*uid) != mossgate::base::trimSpace(text)) std::abort();
  } else if (uid.error() != mossgate::hostsys::kErrOwnerMalformed) {
    std::abort();
  }
  return 0;
}
