#include "pkg/deskagent/core/vdfeature.h"

#include <algorithm>

namespace mossgate::deskagent {

std::string VDCapability::describe() const {
  if (available) return "available";
  return "unavailable(\"" + reason + "\")";
}

VDCapability VDFeature::detect(int osMajor, const HasClass& hasClass, const Responds& responds) {
  if (std::find(knownMajors.begin(), knownMajors.end(), osMajor) != knownMajors.end()) {
    for (std::string_view name : classes) {
      if (!hasClass(name)) return VDCapability::unavailable("this macOS has no " + std::string(name));
    }
    for (const Selector& s : selectors) {
      if (!responds(s.cls, s.sel)) {
        return VDCapability::unavailable("this macOS changed " + std::string(s.cls) + " (" + std::string(s.sel) +
                                         " missing)");
      }
    }
    return VDCapability::yes();
  }
  if (osMajor <= 12) return VDCapability::unavailable("needs macOS 13 or later");
  return VDCapability::unavailable("macOS " + std::to_string(osMajor) + " is not checked yet for the virtual display");
}

}  // namespace mossgate::deskagent
