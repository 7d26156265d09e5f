// Feeds arbitrary bytes to the XSETTINGS reader as another client's settings property.
// Checks: nothing crashes or reads past the end, and an answer is a setting that the
// bytes really hold (the name occurs in them).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/deskagent/x11/xtestsink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto ms = mossgate::deskagent::xsettingsDoubleClickTime(std::span<const std::uint8_t>(data, size));
  if (ms) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    mossgate::fuzzsupport::check(all.find("Net/DoubleClickTime") != std::string_view::npos);
  }
  return 0;
}
