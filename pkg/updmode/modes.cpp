#include "pkg/updmode/modes.h"

#include <unordered_set>

#include "pkg/base/strings.h"

namespace mossgate::updmode {

std::expected<void, std::string> Validate(std::string_view mode, const std::vector<std::string>& devices) {
  if (mode != "" && mode != "off" && mode != "force" && mode != "silent" && mode != "optional") {
    return std::unexpected("updmode: unknown update mode");
  }
  if (devices.size() > kMaxTestDevices) return std::unexpected("updmode: bad test_devices");
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : devices) {
    if (!base::allDigits(id, 6, 12) || !seen.insert(id).second) {
      return std::unexpected("updmode: bad test_devices");
    }
  }
  return {};
}

}  // namespace mossgate::updmode
