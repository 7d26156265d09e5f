// Reads arbitrary bytes as "attn.json": the reader never crashes, a text it refuses
// gives an error, and whatever it accepts encodes to a normalised file that reads back
// to the same bytes (the writer's output is a fixed point), with a mode of the three
// words and "enabled" true exactly for "on".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/termhost/attn/settings.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto s = parseAttnSettings(text);
  if (!s) {
    check(!s.error().empty());
    return 0;
  }
  const std::string mode = s->ModeOf();
  check(mode == "on" || mode == "auto" || mode == "off");
  check(s->Enabled == (mode == "on"));
  check(s->ExtIdle().count() > 0);
  const std::string enc = encodeAttnSettings(*s);
  check(!enc.empty() && enc.back() == '\n');
  auto again = parseAttnSettings(enc);
  check(again.has_value());
  check(again->ModeOf() == mode);
  check(encodeAttnSettings(*again) == enc);
  return 0;
}
