// StatusMenu: the agent's item in the desktop's panel. Its icon and title say whether the
// computer is controlled or code terminals are in use; its menu (MenuModel) shows the
// agent's state and runs the local user's actions through the callables it is given.
//
// The item is an AppIndicator where a StatusNotifier host runs on the session bus, else a
// system-tray icon where the display has a tray, else none (the state is still kept and
// the actions still run, so the agent behaves the same). An AppIndicator's menu cannot
// tell when it opens, so the menu is rebuilt on every update.
//
// Threads: everything runs on the main loop's thread (update comes there from the
// controller, item activations arrive there). GTK must be initialised on that thread
// before construction. Not copyable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/deskagent/core/uistate.h"
#include "pkg/deskagent/ui/menumodel.h"

namespace mossgate::deskagent {

class StatusMenu {
 public:
  // What the menu's actions reach. Each may be left empty (the action then does nothing).
  struct Actions {
    std::function<void()> disconnect;
    std::function<void()> endTerminals;
    std::function<void()> resumeTerminals;
    std::function<void(bool on)> setScreenSharing;
    // The controller's mapping (none while it cannot be read) and its change, which the
    // caller also stores as the user's preference.
    std::function<std::optional<bool>()> ctrlAsCommand;
    std::function<void(bool on)> setCtrlAsCommand;
    // Ends the application; called quitDelay after the quit item's disconnect.
    std::function<void()> terminate;
  };
  enum class Kind { indicator, trayIcon, none };

  static constexpr std::chrono::milliseconds quitDelay{200};

  // kind none shows nothing; otherwise the item is chosen as above (detect()).
  StatusMenu(Actions actions, std::optional<Kind> kind = std::nullopt);
  ~StatusMenu();
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  // Stores the state, refreshes the icon and title and rebuilds the menu.
  void update(const UIState& state);
  // Runs one item's action as a click would.
  void activate(MenuAction action);

  Kind kind() const { return kind_; }
  const UIState& state() const { return state_; }
  const MenuModel& model() const { return model_; }

  // The item this session can show: a StatusNotifier host on the session bus (only a bus
  // that is already there: none is started), else a system tray on the default display.
  static Kind detect();

 private:
  struct Widgets;
  void rebuild();

  Actions actions_;
  Kind kind_;
  UIState state_;
  MenuModel model_;
  std::unique_ptr<Widgets> w_;
  // Shared with the quit timer, so a timer that fires after the menu went does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mossgate::deskagent
