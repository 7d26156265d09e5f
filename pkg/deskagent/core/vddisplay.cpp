#include "pkg/deskagent/core/vddisplay.h"

#include <algorithm>
#include <array>

namespace mossgate::deskagent {

bool VDDisplayFilter::isMonitor(const VDDisplay& d) {
  if (d.vendor == 0 && d.model == 0) return false;
  if (d.vendor == unknownVendor) return false;
  if (d.vendor == VDIdentity::vendorID && d.model == VDIdentity::productID) return false;
  return true;
}

std::vector<std::uint32_t> VDDisplayFilter::monitors(const std::vector<VDDisplay>& list, std::uint32_t own) {
  std::vector<std::uint32_t> out;
  for (const VDDisplay& d : list) {
    if (d.id != own && isMonitor(d)) out.push_back(d.id);
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> VDEdid::numbers(std::span<const std::uint8_t> edid) {
  static constexpr std::array<std::uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(header.begin(), header.end(), edid.begin())) return std::nullopt;
  const std::uint32_t vendor = (std::uint32_t{edid[8]} << 8) | edid[9];
  const std::uint32_t model = std::uint32_t{edid[10]} | (std::uint32_t{edid[11]} << 8);
  return std::pair{vendor, model};
}

}  // namespace mossgate::deskagent
