// ParseRequest over arbitrary request lines: nothing may crash or throw, the only error
// is "bad_request", and an admitted request is version 1 with a known key walk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/hostsys/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = mossgate::hostsys::ParseRequest(line);
  if (!r) {
    if (r.error() != "bad_request") std::abort();
    return 0;
  }
  if (r->Req.V != 1 || !mossgate::hostsys::exactKeys(line)) std::abort();
  if ((r->Req.Op == "set-owner") != r->Owner.has_value()) std::abort();
  return 0;
}
