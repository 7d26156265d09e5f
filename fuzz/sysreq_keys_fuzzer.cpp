// The system socket's key walk over arbitrary bytes: nothing may crash, and whatever it
// admits is a JSON object that the general parser reads too (unless a number is too
// large for it: the walk checks the grammar only).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/hostsys/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (mossgate::hostsys::exactKeys(line)) {
    auto j = mossgate::base::parseJSON(line);
    if (!j && j.error().find("out of range") == std::string::npos) std::abort();
    if (j && !j->is_object()) std::abort();
  }
  return 0;
}
