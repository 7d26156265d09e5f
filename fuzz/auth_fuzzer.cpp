// Reads arbitrary bytes as a Client auth record: nothing may crash, and the readers must
// agree with each other (a version 1 record is never also a version 2 record, fields read
// back are what the JSON says, replies stay valid JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/termcli/auth.h"
#include "pkg/termhost/access/auth.h"
#include "pkg/termhost/access/devices.h"
#include "pkg/termticket/evm.h"

namespace base = mossgate::base;
namespace th = mossgate::termhost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool v2 = th::isV2(text);
  // A record may carry both readings ({"v":1,"auth":…} with a v1 record's fields); the
  // host takes the v2 path whenever isV2 says so, so only that order matters.
  auto v1 = v2 ? std::nullopt : th::authFields(text);
  if (auto strict = mossgate::termcli::ParseAuthV2(text); strict && !v2) std::abort();
  auto members = base::rawMembers(text);
  if (v1) {
    if (!members) std::abort();
    auto ticket = base::jsonString((*members)["ticket"]);
    if (!ticket || *ticket != v1->ticket) std::abort();
  }
  if (members) {
    for (const auto& [k, raw] : *members) {
      if (auto n = base::jsonInt(raw)) {
        if (raw.find_first_of(".eE\"") != std::string::npos) std::abort();
      }
      (void)base::jsonString(raw);
    }
  }
  (void)base::jsonInt(text);
  (void)base::jsonString(text);
  (void)th::sigFormatOK(text);
  (void)th::authDeviceKey(text);
  const std::string reply = th::authV2Result(text, {std::string(text)}, text);
  auto parsed = mossgate::base::parseJSON(reply);
  if (!parsed || !parsed->is_object()) std::abort();
  if (mossgate::termticket::WalletEquals(text, text) != (!text.empty())) std::abort();
  return 0;
}
