// The window list and activation on a private display with openbox, checked against
// outside tools: xwininfo for where a client area is, xprop for the active window,
// wmctrl and xdotool to move, raise, hide and change windows.
#include "pkg/deskagent/x11/windowlist.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/deskagent/core/windowinfo.h"
#include "pkg/deskagent/x11/testprogram.h"
#include "platform/subprocess.h"
#include "test/support/wait.h"
#include "test/support/xdisplay.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::XDisplay;

std::string runOn(const XDisplay& d, std::vector<std::string> argv) {
  platform::RunRequest req;
  req.argv = std::move(argv);
  req.env = d.env();
  req.limit = 20s;
  return platform::Run(req).out;
}

std::string hex(std::uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", id);
  return buf;
}

std::vector<WindowInfo> infos(const base::Json& list) {
  std::vector<WindowInfo> out;
  for (const base::Json& e : list)
    if (auto w = WindowInfo::from(e)) out.push_back(*w);
  return out;
}

std::optional<WindowInfo> titled(X11WindowList& l, const std::string& title) {
  for (const WindowInfo& w : infos(l.list()))
    if (w.title == title) return w;
  return std::nullopt;
}

// The client area's absolute position as xwininfo reports it.
std::pair<int, int> whereXwininfo(const XDisplay& d, std::uint32_t id) {
  std::string out = runOn(d, {"xwininfo", "-id", hex(id)});
  auto num = [&](const char* key) {
    auto at = out.find(key);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + std::strlen(key));
  };
  return {num("Absolute upper-left X:"), num("Absolute upper-left Y:")};
}

class WindowListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    auto d = XDisplay::start({.width = 1280, .height = 800, .windowManager = true});
    ASSERT_TRUE(d) << d.error();
    d_ = std::move(*d);
    list_.emplace(d_->name());
    ASSERT_TRUE(list_->connected());
  }
  WindowInfo waitFor(const std::string& title) {
    std::optional<WindowInfo> w;
    EXPECT_TRUE(eventually([&] { return (w = titled(*list_, title)).has_value(); })) << title;
    return w.value_or(WindowInfo{});
  }

  std::unique_ptr<XDisplay> d_;
  std::optional<X11WindowList> list_;
};

TEST_F(WindowListTest, ListsClientWindowsFrontToBackAndActivates) {
  TestProgram back(*d_, dialogArgs("Back dialog", 300, 200));
  const WindowInfo b = waitFor("Back dialog");
  TestProgram front(*d_, dialogArgs("Front dialog", 320, 220));
  const WindowInfo f = waitFor("Front dialog");

  // What each entry says.
  base::Json list = list_->list();
  ASSERT_GE(list.size(), 2u) << list.dump();
  for (const base::Json& e : list) {
    if (e["kCGWindowName"] == "Front dialog") {
      EXPECT_EQ(e["kCGWindowOwnerName"], "zenity");
      EXPECT_EQ(e["kCGWindowOwnerPID"], front.pid());
    }
  }
  EXPECT_EQ(b.pid, back.pid());
  EXPECT_EQ(f.layer, 0);
  EXPECT_EQ(f.alpha, 1.0);
  EXPECT_GE(f.bounds.width, 320);
  auto [fx, fy] = whereXwininfo(*d_, f.id);
  EXPECT_EQ(f.bounds.x, fx);
  EXPECT_EQ(f.bounds.y, fy);
  // The newer dialog is in front.
  std::vector<WindowInfo> all = infos(list_->list());
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].id, f.id);

  // Activation as a pager asks for it: the back dialog becomes the active and front one.
  ASSERT_TRUE(list_->activate(b.id));
  EXPECT_TRUE(eventually([&] {
    return runOn(*d_, {"xprop", "-root", "_NET_ACTIVE_WINDOW"}).find(hex(b.id)) != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] {
    auto now = infos(list_->list());
    return !now.empty() && now[0].id == b.id;
  }));

  // Moved by wmctrl: the bounds follow, as xwininfo sees them.
  runOn(*d_, {"wmctrl", "-i", "-r", hex(b.id), "-e", "0,200,150,-1,-1"});
  EXPECT_TRUE(eventually([&] {
    auto w = titled(*list_, "Back dialog");
    auto [x, y] = whereXwininfo(*d_, b.id);
    return w && w->bounds.x == x && w->bounds.y == y && x >= 200 && y >= 150;
  }));
}

TEST_F(WindowListTest, LayersAlphaAndHiddenWindows) {
  TestProgram dialog(*d_, dialogArgs("Layered dialog", 300, 200));
  const WindowInfo w = waitFor("Layered dialog");

  // Keep-above: above the normal layer.
  runOn(*d_, {"wmctrl", "-i", "-r", hex(w.id), "-b", "add,above"});
  EXPECT_TRUE(eventually([&] {
    auto now = titled(*list_, "Layered dialog");
    return now && now->layer == X11WindowList::floatingLayer;
  }));
  runOn(*d_, {"wmctrl", "-i", "-r", hex(w.id), "-b", "remove,above"});
  EXPECT_TRUE(eventually([&] {
    auto now = titled(*list_, "Layered dialog");
    return now && now->layer == 0;
  }));

  // Opacity: half.
  runOn(*d_, {"xprop", "-id", hex(w.id), "-f", "_NET_WM_WINDOW_OPACITY", "32c", "-set", "_NET_WM_WINDOW_OPACITY",
              "2147483647"});
  EXPECT_TRUE(eventually([&] {
    auto now = titled(*list_, "Layered dialog");
    return now && now->alpha > 0.49 && now->alpha < 0.51;
  }));

  // Minimized: hidden, so not listed; back again once mapped.
  runOn(*d_, {"xdotool", "windowminimize", std::to_string(w.id)});
  EXPECT_TRUE(eventually([&] { return !titled(*list_, "Layered dialog"); }));
  runOn(*d_, {"wmctrl", "-i", "-a", hex(w.id)});
  EXPECT_TRUE(eventually([&] { return titled(*list_, "Layered dialog").has_value(); }));

  // Closed: gone.
  dialog.close();
  EXPECT_TRUE(eventually([&] { return !titled(*list_, "Layered dialog"); }));
}

TEST(WindowListNoManagerTest, WithoutAWindowManagerTheListIsEmpty) {
  if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  auto d = XDisplay::start({.width = 640, .height = 480});
  ASSERT_TRUE(d) << d.error();
  TestProgram dialog(**d, dialogArgs("Unmanaged dialog", 300, 200));
  // The dialog maps (xwininfo finds it by name), yet nothing is listed.
  ASSERT_TRUE(eventually([&] {
    return runOn(**d, {"xwininfo", "-root", "-tree"}).find("\"Unmanaged dialog\"") != std::string::npos;
  }));
  X11WindowList list((*d)->name());
  EXPECT_TRUE(list.connected());
  EXPECT_EQ(list.list(), base::Json::array());
}

TEST(WindowListNoManagerTest, WithoutADisplayNothingIsListedOrActivated) {
  X11WindowList list(":9999");
  EXPECT_FALSE(list.connected());
  EXPECT_EQ(list.list(), base::Json::array());
  EXPECT_FALSE(list.activate(1));
}

}  // namespace
}  // namespace mossgate::deskagent
