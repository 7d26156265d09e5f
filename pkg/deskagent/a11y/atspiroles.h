// AT-SPI roles as the accessibility role names the daemon side knows ("AXButton",
// "AXTextField", "AXWindow", …), in one table; a role outside it becomes "AX" and its
// AT-SPI name in camel case ("tool bar" → "AXToolBar"). A password field is a text field
// with the subrole "AXSecureTextField".
#pragma once

#include <optional>
#include <string>

#include <atspi/atspi.h>

namespace mossgate::deskagent {

struct AtspiRoles {
  struct Names {
    std::string role;
    std::optional<std::string> subrole;
    bool operator==(const Names&) const = default;
  };
  // multiLine: the element's state set holds "multi line" (a text area, not a field).
  static Names map(AtspiRole role, bool multiLine);
  // "push button" → "AXPushButton".
  static std::string camel(const std::string& atspiName);
};

}  // namespace mossgate::deskagent
