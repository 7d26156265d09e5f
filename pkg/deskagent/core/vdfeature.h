// Whether this system offers the virtual display feature: VDCapability (available, or
// unavailable with the reason) and VDFeature, the classes and selectors of the private
// virtual-display interface that the feature needs and the check of them (detect). The
// check fails closed: a missing class or selector, or a system version not known to
// work, gives unavailable with a reason that names the cause. Pure.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace mossgate::deskagent {

struct VDCapability {
  bool available = false;
  std::string reason;  // why not; empty when available

  static VDCapability yes() { return {true, {}}; }
  static VDCapability unavailable(std::string why) { return {false, std::move(why)}; }
  // Both available, or both unavailable with equal texts.
  bool operator==(const VDCapability& o) const { return available == o.available && (available || reason == o.reason); }
  // As the log writes it: available, or unavailable("reason").
  std::string describe() const;
};

struct VDFeature {
  struct Selector {
    std::string_view cls, sel;
  };
  static constexpr std::array<std::string_view, 4> classes = {"CGVirtualDisplay", "CGVirtualDisplayDescriptor",
                                                              "CGVirtualDisplaySettings", "CGVirtualDisplayMode"};
  static constexpr std::array<Selector, 15> selectors = {{
      {"CGVirtualDisplayDescriptor", "setQueue:"},
      {"CGVirtualDisplayDescriptor", "setName:"},
      {"CGVirtualDisplayDescriptor", "setMaxPixelsWide:"},
      {"CGVirtualDisplayDescriptor", "setMaxPixelsHigh:"},
      {"CGVirtualDisplayDescriptor", "setSizeInMillimeters:"},
      {"CGVirtualDisplayDescriptor", "setVendorID:"},
      {"CGVirtualDisplayDescriptor", "setProductID:"},
      {"CGVirtualDisplayDescriptor", "setSerialNum:"},
      {"CGVirtualDisplayDescriptor", "setTerminationHandler:"},
      {"CGVirtualDisplayMode", "initWithWidth:height:refreshRate:"},
      {"CGVirtualDisplaySettings", "setModes:"},
      {"CGVirtualDisplaySettings", "setHiDPI:"},
      {"CGVirtualDisplay", "initWithDescriptor:"},
      {"CGVirtualDisplay", "applySettings:"},
      {"CGVirtualDisplay", "displayID"},
  }};
  // The system major versions the check accepts.
  static constexpr std::array<int, 4> knownMajors = {13, 14, 15, 26};

  using HasClass = std::function<bool(std::string_view cls)>;
  using Responds = std::function<bool(std::string_view cls, std::string_view sel)>;
  static VDCapability detect(int osMajor, const HasClass& hasClass, const Responds& responds);
};

}  // namespace mossgate::deskagent
