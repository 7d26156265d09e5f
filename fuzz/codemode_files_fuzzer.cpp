// Code mode's switch and code files from arbitrary bytes: nothing may crash; a switch or
// code file that parses holds only values its encoder accepts, and encodes to bytes that
// parse back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/codemode/files.h"

namespace codemode = mossgate::deskhost::codemode;
namespace auth = mossgate::deskhost::auth;
using mossgate::fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sw = codemode::ParseSwitch(text)) {
    auto bytes = codemode::EncodeSwitch(sw->DeviceID, sw->Enabled, sw->Prompt, sw->Term);
    check(bytes.has_value());
    check(bytes->size() <= codemode::kMaxSwitchBytes && bytes->ends_with('\n'));
    auto again = codemode::ParseSwitch(*bytes);
    check(again.has_value() && *again == *sw);
  } else {
    check(sw.error() == codemode::kErrMalformed);
  }
  if (auto o = codemode::ParseOwner(text)) {
    check(o->V == 1);
    check(auth::codeShape(o->Code, codemode::kCodeMin, codemode::kCodeMax));
    check(o->PausedWhy.size() <= codemode::kMaxPausedWhyBytes);
    auto bytes = codemode::EncodeOwner(*o);
    check(bytes.has_value());
    auto again = codemode::ParseOwner(*bytes);
    check(again.has_value() && *again == *o);
  } else {
    check(o.error() == codemode::kErrMalformed);
  }
  return 0;
}
