#include "pkg/deskagent/a11y/atspiroles.h"

#include <gtest/gtest.h>

namespace mossgate::deskagent {
namespace {

TEST(AtspiRoles, TheNamesTheDaemonKnows) {
  using N = AtspiRoles::Names;
  struct Case {
    AtspiRole role;
    bool multiLine;
    N want;
  } cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, false, {"AXButton", std::nullopt}},
      {ATSPI_ROLE_CHECK_BOX, false, {"AXCheckBox", std::nullopt}},
      {ATSPI_ROLE_LINK, false, {"AXLink", std::nullopt}},
      {ATSPI_ROLE_MENU_ITEM, false, {"AXMenuItem", std::nullopt}},
      {ATSPI_ROLE_COMBO_BOX, false, {"AXPopUpButton", std::nullopt}},
      {ATSPI_ROLE_TEXT, false, {"AXTextField", std::nullopt}},
      {ATSPI_ROLE_TEXT, true, {"AXTextArea", std::nullopt}},
      {ATSPI_ROLE_PASSWORD_TEXT, false, {"AXTextField", "AXSecureTextField"}},
      {ATSPI_ROLE_FRAME, false, {"AXWindow", std::nullopt}},
      {ATSPI_ROLE_DIALOG, false, {"AXWindow", std::nullopt}},
      // Outside the table: "AX" and the AT-SPI name in camel case.
      {ATSPI_ROLE_CALENDAR, false, {"AXCalendar", std::nullopt}},
      {ATSPI_ROLE_DESKTOP_FRAME, false, {"AXDesktopFrame", std::nullopt}},
      {ATSPI_ROLE_INVALID, false, {"AXInvalid", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(AtspiRoles::map(c.role, c.multiLine), c.want) << c.role;
  EXPECT_EQ(AtspiRoles::camel("page tab list"), "AXPageTabList");
  EXPECT_EQ(AtspiRoles::camel(""), "AX");
}

}  // namespace
}  // namespace mossgate::deskagent
