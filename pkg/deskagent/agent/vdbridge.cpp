#include "pkg/deskagent/agent/vdbridge.h"

#include "pkg/deskagent/core/vddisplay.h"

namespace mossgate::deskagent {

VDCreateRequest VDCreateRequest::forMode(const VDMode& mode) {
  VDCreateRequest s;
  s.name = std::string(VDIdentity::name);
  s.vendorID = VDIdentity::vendorID;
  s.productID = VDIdentity::productID;
  s.serial = VDIdentity::serial;
  s.maxPixelsWide = static_cast<std::uint32_t>(mode.maxPixelsWide());
  s.maxPixelsHigh = static_cast<std::uint32_t>(mode.maxPixelsHigh());
  std::tie(s.widthMM, s.heightMM) = mode.sizeMillimeters();
  s.refresh = mode.refresh;
  const std::vector<VDModeSize> offered = mode.offeredModes();
  s.first = offered.front();
  if (offered.size() > 1) s.second = offered[1];
  s.hidpi = mode.hidpi;
  return s;
}

}  // namespace mossgate::deskagent
