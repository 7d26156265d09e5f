#include "pkg/deskagent/ui/statusmenu.h"

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "pkg/deskagent/loop/mainloop.h"
#include "test/support/xdisplay.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

// Actions that record what they were asked to do.
struct Recorder {
  std::vector<std::string> calls;
  std::optional<bool> ctrl = false;
  StatusMenu::Actions actions(MainLoop* loop = nullptr) {
    StatusMenu::Actions a;
    a.disconnect = [this] { calls.push_back("disconnect"); };
    a.endTerminals = [this] { calls.push_back("endTerminals"); };
    a.resumeTerminals = [this] { calls.push_back("resumeTerminals"); };
    a.setScreenSharing = [this](bool on) { calls.push_back(on ? "screen on" : "screen off"); };
    a.ctrlAsCommand = [this] { return ctrl; };
    a.setCtrlAsCommand = [this](bool on) {
      calls.push_back(on ? "ctrl on" : "ctrl off");
      ctrl = on;
    };
    a.terminate = [this, loop] {
      calls.push_back("terminate");
      if (loop) loop->quit();
    };
    return a;
  }
};

const MenuItem* find(const MenuModel& m, MenuAction a) {
  for (const MenuItem& i : m.items)
    if (i.action == a) return &i;
  return nullptr;
}

TEST(StatusMenuTest, ActionsReachTheControllersOperations) {
  Recorder r;
  StatusMenu menu(r.actions(), StatusMenu::Kind::none);
  EXPECT_EQ(menu.model().items.front().text, "Mossgate host not running");

  // Screen sharing switches to the opposite of what the daemon reported, and does nothing
  // before it reported anything.
  menu.activate(MenuAction::toggleScreen);
  EXPECT_TRUE(r.calls.empty());
  UIState s;
  s.daemonConnected = true;
  s.screenEnabled = true;
  menu.update(s);
  menu.activate(MenuAction::toggleScreen);
  s.screenEnabled = false;
  menu.update(s);
  menu.activate(MenuAction::toggleScreen);

  menu.activate(MenuAction::disconnect);
  menu.activate(MenuAction::endTerminals);
  menu.activate(MenuAction::resumeTerminals);
  // No settings panes or permission requests on this system.
  menu.activate(MenuAction::openScreenRecording);
  menu.activate(MenuAction::requestTCC);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"screen off", "screen on", "disconnect", "endTerminals",
                                               "resumeTerminals"}));

  // Ctrl-as-Command flips the controller's value and the menu shows it at once.
  r.calls.clear();
  ASSERT_NE(find(menu.model(), MenuAction::toggleCtrl), nullptr);
  EXPECT_FALSE(find(menu.model(), MenuAction::toggleCtrl)->checked);
  menu.activate(MenuAction::toggleCtrl);
  EXPECT_TRUE(find(menu.model(), MenuAction::toggleCtrl)->checked);
  menu.activate(MenuAction::toggleCtrl);
  EXPECT_FALSE(find(menu.model(), MenuAction::toggleCtrl)->checked);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"ctrl on", "ctrl off"}));
}

TEST(StatusMenuTest, QuitDisconnectsThenEndsTheLoopAfterTheDelay) {
  MainLoop loop;
  Recorder r;
  StatusMenu menu(r.actions(&loop), StatusMenu::Kind::none);
  loop.onMain([&] { menu.activate(MenuAction::quit); });
  const auto t0 = std::chrono::steady_clock::now();
  loop.run();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, StatusMenu::quitDelay);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"disconnect", "terminate"}));
}

TEST(StatusMenuTest, QuitTimerOfAGoneMenuDoesNothing) {
  MainLoop loop;
  Recorder r;
  {
    StatusMenu menu(r.actions(&loop), StatusMenu::Kind::none);
    menu.activate(MenuAction::quit);
  }
  // The timer still fires on the loop; the gone menu's terminate must not run.
  g_timeout_add(400, +[](gpointer l) -> gboolean {
    static_cast<MainLoop*>(l)->quit();
    return G_SOURCE_REMOVE;
  }, &loop);
  loop.run();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"disconnect"}));
}

TEST(StatusMenuTest, PanelItemsFollowTheState) {
  using testsupport::XDisplay;
  if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  auto d = XDisplay::start({.width = 640, .height = 480, .sessionBus = true});
  ASSERT_TRUE(d) << d.error();
  ::setenv("DISPLAY", (*d)->name().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*d)->busAddress().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // No StatusNotifier host and no tray on a bare display.
  EXPECT_EQ(StatusMenu::detect(), StatusMenu::Kind::none);
  for (StatusMenu::Kind kind : {StatusMenu::Kind::indicator, StatusMenu::Kind::trayIcon}) {
    Recorder r;
    StatusMenu menu(r.actions(), kind);
    UIState s;
    s.daemonConnected = true;
    s.controlled = true;
    s.codeTerminals = 1;
    s.screenEnabled = true;
    menu.update(s);
    EXPECT_EQ(menu.model().icon, "dialog-warning");
    EXPECT_EQ(menu.model().title, " 终端正在使用");
    menu.update(UIState{});
    EXPECT_EQ(menu.model().icon, "video-display");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

}  // namespace
}  // namespace mossgate::deskagent
