// Reads arbitrary bytes as "share.json": the reader never crashes, a text it refuses is
// "share.json: corrupt", every id it keeps is a valid invite id, and the writer's
// output for the cleaned settings reads back to the same settings and bytes (a fixed
// point) with at most 512 entries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/termhost/share/store.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto s = parseShareSettings(text);
  if (!s) {
    check(s.error() == "share.json: corrupt");
    return 0;
  }
  for (const ShareRevoked& r : s->Revoked) check(validInviteID(r.ID));
  const mossgate::base::SysTime now{std::chrono::seconds(1700000000)};
  const ShareSettings clean = cleanShareSettings(*s, now);
  check(clean.Revoked.size() <= 512);
  for (std::size_t i = 1; i < clean.Revoked.size(); i++) check(clean.Revoked[i - 1].Exp >= clean.Revoked[i].Exp);
  const std::string enc = encodeShareSettings(clean);
  check(!enc.empty() && enc.back() == '\n');
  auto again = parseShareSettings(enc);
  check(again.has_value() && *again == clean);
  check(encodeShareSettings(cleanShareSettings(*again, now)) == enc);
  return 0;
}
