// The displays the virtual display feature looks at: an online display with its vendor
// and model numbers (VDDisplay), which of them count as a monitor, a real screen, rather
// than a virtual display or one of ours (VDDisplayFilter), the identity the agent's own
// virtual display presents (VDIdentity), and the vendor and model numbers in a display's
// EDID block (VDEdid). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace mossgate::deskagent {

struct VDDisplay {
  std::uint32_t id = 0;  // the display's identifier in the window system
  std::uint32_t vendor = 0;
  std::uint32_t model = 0;
  bool operator==(const VDDisplay&) const = default;
};

struct VDIdentity {
  static constexpr std::string_view name = "Mossgate Display";
  static constexpr std::uint32_t vendorID = 0x4D47;   // "MG"
  static constexpr std::uint32_t productID = 0x5644;  // "VD"
  static constexpr std::uint32_t serial = 1;
};

struct VDDisplayFilter {
  // The vendor number reported for a display of unknown make ("unkn").
  static constexpr std::uint32_t unknownVendor = 0x756E6B6E;
  // Not a monitor: vendor and model both 0, the unknown vendor, or the identity of a
  // virtual display of this agent (or of another copy of it).
  static bool isMonitor(const VDDisplay& d);
  // The identifiers of the monitors of list, in list order, skipping the display own
  // (the manager's current virtual display; 0 for none).
  static std::vector<std::uint32_t> monitors(const std::vector<VDDisplay>& list, std::uint32_t own);
};

struct VDEdid {
  // (vendor, model) of an EDID block: the big-endian manufacturer id of bytes 8 and 9
  // and the little-endian product code of bytes 10 and 11. None when the block is
  // shorter than 128 bytes or lacks the fixed header.
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> numbers(std::span<const std::uint8_t> edid);
};

}  // namespace mossgate::deskagent
