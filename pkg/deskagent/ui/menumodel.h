// MenuModel: what the status menu shows for one UIState, as plain data: the item's icon,
// title and accessible name, and the menu's items in order (text, enabled, checked, the
// action an item runs). The status menu turns it into widgets; tests read it directly.
// Pure and thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/deskagent/core/uistate.h"

namespace mossgate::deskagent {

enum class MenuAction {
  none,
  disconnect,
  endTerminals,
  resumeTerminals,
  toggleScreen,
  openScreenRecording,
  openAccessibility,
  requestTCC,
  toggleCtrl,
  quit,
};

struct MenuItem {
  bool separator = false;
  std::string text;
  // Items without an action are disabled and only show text.
  bool enabled = false;
  bool checked = false;
  MenuAction action = MenuAction::none;
  // The key equivalent ("q" for quit), empty for none.
  std::string key;
  bool operator==(const MenuItem&) const = default;
};

struct MenuModel {
  static constexpr std::string_view iconIdle = "video-display";
  static constexpr std::string_view iconAlert = "dialog-warning";
  static constexpr std::string_view accessibleName = "Mossgate Host";

  struct Options {
    // Whether the system has privacy settings panes to open and a permission request to
    // make: with them the missing permissions link to their panes and "Ask for
    // permissions…" is listed; without them (this system) the permission lines only show
    // their state.
    bool panes = false;
    // Formats the start of a session as a short time without a date; local "HH:MM" when
    // unset.
    std::function<std::string(std::chrono::system_clock::time_point)> shortTime;
  };

  std::string icon;
  std::string title;
  std::vector<MenuItem> items;
  bool operator==(const MenuModel& o) const { return icon == o.icon && title == o.title && items == o.items; }

  // The model for state; ctrlAsCommand is the controller's mapping (none counts as off).
  static MenuModel build(const UIState& state, std::optional<bool> ctrlAsCommand, const Options& opts);
  static MenuModel build(const UIState& state, std::optional<bool> ctrlAsCommand);
  // The icon: the alert icon while controlled or while code terminals are in use or paused.
  static std::string iconFor(const UIState& state);
  // The title beside the icon: " 终端正在使用" with code terminals, else " MG" while
  // controlled, else empty.
  static std::string titleFor(const UIState& state);
  // The local time of t as "HH:MM".
  static std::string localShortTime(std::chrono::system_clock::time_point t);
};

}  // namespace mossgate::deskagent
