// Feeds arbitrary bytes to the virtual display request parser as the contents of
// "vdisplay.json". Checks: nothing crashes; a request is either enabled with an allowed
// size and no error, or exactly off; and an error text is one of the parser's own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pkg/deskagent/core/vdconfig.h"

using mossgate::deskagent::VDConfig;
using mossgate::fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const VDConfig::Parsed got = VDConfig::parse(bytes);
  if (got.config.enabled) {
    check(!got.error);
    check(VDConfig::isAllowed(got.config.width, got.config.height, got.config.hidpi));
  } else {
    check(got.config == VDConfig::off);
  }
  if (got.error) {
    const std::string& e = *got.error;
    check(e == VDConfig::unreadable || e == VDConfig::enabledMissing || e == VDConfig::sizeMissing ||
          (e.starts_with("vdisplay.json: ") && e.ends_with(" is not a supported size")));
  }
  if (size > VDConfig::maxFileBytes) check(got.error == std::string(VDConfig::unreadable));
  return 0;
}
