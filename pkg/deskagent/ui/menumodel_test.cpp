#include "pkg/deskagent/ui/menumodel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::deskagent {
namespace {

// One line per item: "-" for a separator, else the text with [x] when checked, "(off)"
// when disabled and "-> action" for an action, so a whole menu compares as one snapshot.
std::string name(MenuAction a) {
  switch (a) {
    case MenuAction::none: return "none";
    case MenuAction::disconnect: return "disconnect";
    case MenuAction::endTerminals: return "endTerminals";
    case MenuAction::resumeTerminals: return "resumeTerminals";
    case MenuAction::toggleScreen: return "toggleScreen";
    case MenuAction::openScreenRecording: return "openScreenRecording";
    case MenuAction::openAccessibility: return "openAccessibility";
    case MenuAction::requestTCC: return "requestTCC";
    case MenuAction::toggleCtrl: return "toggleCtrl";
    case MenuAction::quit: return "quit";
  }
  return "?";
}

std::string snapshot(const MenuModel& m) {
  std::string out = "icon=" + m.icon + " title=\"" + m.title + "\"\n";
  for (const MenuItem& i : m.items) {
    if (i.separator) {
      out += "-\n";
      continue;
    }
    out += i.text;
    if (i.checked) out += " [x]";
    if (!i.enabled) out += " (off)";
    if (i.action != MenuAction::none) out += " -> " + name(i.action);
    if (!i.key.empty()) out += " key=" + i.key;
    out += "\n";
  }
  return out;
}

MenuModel::Options panes() {
  MenuModel::Options o;
  o.panes = true;
  return o;
}

const std::string kTail =
    "-\n"
    "Ctrl acts as ⌘ -> toggleCtrl\n"
    "-\n"
    "Quit Mossgate Host Agent -> quit key=q\n";

TEST(MenuModelTest, FreshStartWithoutDaemon) {
  EXPECT_EQ(snapshot(MenuModel::build(UIState{}, std::nullopt)),
            "icon=video-display title=\"\"\n"
            "Mossgate host not running (off)\n"
            "-\n"
            "Screen Recording: not allowed (off)\n"
            "Accessibility: not allowed (off)\n" +
                kTail);
  // Where the system has settings panes, the missing permissions link to them.
  EXPECT_EQ(snapshot(MenuModel::build(UIState{}, false, panes())),
            "icon=video-display title=\"\"\n"
            "Mossgate host not running (off)\n"
            "-\n"
            "Screen Recording: not allowed — open Settings -> openScreenRecording\n"
            "Accessibility: not allowed — open Settings -> openAccessibility\n"
            "Ask for permissions… -> requestTCC\n" +
                kTail);
}

TEST(MenuModelTest, WalletSessionAndCodeSession) {
  UIState s;
  s.daemonConnected = true;
  s.controlled = true;
  s.wallet = "0xAbC0000000000000000000000000000000000001";
  s.ip = "203.0.113.7";
  s.since = std::chrono::system_clock::time_point{};
  s.tcc = {.screenRecording = true, .accessibility = true, .displays = 1};
  s.screenEnabled = true;
  s.screenState = "register";
  s.videoOn = true;
  s.videoSize = {1280, 720};
  s.fps = 29.6;
  const MenuModel::Options opts{.panes = true, .shortTime = [](auto) { return std::string("09:41"); }};
  EXPECT_EQ(snapshot(MenuModel::build(s, true, opts)),
            "icon=dialog-warning title=\" MG\"\n"
            "Controlled from your Mossgate account (203.0.113.7) (off)\n"
            "since 09:41 (off)\n"
            "Disconnect -> disconnect\n"
            "Streaming 1280×720, 30 fps (off)\n"
            "Screen sharing [x] -> toggleScreen\n"
            "-\n"
            "Screen Recording: allowed (off)\n"
            "Accessibility: allowed (off)\n"
            "-\n"
            "Ctrl acts as ⌘ [x] -> toggleCtrl\n"
            "-\n"
            "Quit Mossgate Host Agent -> quit key=q\n");

  // A code-mode controller without an address.
  s.wallet.clear();
  s.ip.clear();
  s.since.reset();
  const MenuModel m = MenuModel::build(s, false, opts);
  EXPECT_EQ(m.items[0].text, "Controlled by someone with this computer's ID and code (?)");
  EXPECT_EQ(m.items[1].text, "Disconnect");
}

TEST(MenuModelTest, CodeTerminalsWinTheTitleAndPausedTerminalsAlert) {
  UIState s;
  s.controlled = true;
  s.codeTerminals = 2;
  MenuModel m = MenuModel::build(s, false);
  EXPECT_EQ(m.title, " 终端正在使用");
  EXPECT_EQ(m.icon, "dialog-warning");
  EXPECT_NE(snapshot(m).find("终端正在使用 (2) (off)\n结束 End terminal -> endTerminals\n"), std::string::npos);

  UIState paused;
  paused.daemonConnected = true;
  paused.codeTermPaused = true;
  m = MenuModel::build(paused, false);
  EXPECT_EQ(m.icon, "dialog-warning");
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(snapshot(m).substr(0, snapshot(m).find("-\n")),
            "icon=dialog-warning title=\"\"\n"
            "Idle — screen sharing ready (off)\n"
            "有人多次尝试用验证码开终端，已暂停 (off)\n"
            "恢复 Resume -> resumeTerminals\n");
}

TEST(MenuModelTest, ScreenSharingWaitingLine) {
  struct Case {
    bool connected;
    std::optional<bool> enabled;
    std::string state, reason;
    std::vector<std::string> want;  // the items between the first line and the separator
  } cases[] = {
      {true, true, "register", "no_display", {"Screen sharing [x] -> toggleScreen"}},
      {true, true, "backoff", "no_display", {"Screen sharing [x] -> toggleScreen", "  waiting: no display (off)"}},
      {true, true, "backoff", "", {"Screen sharing [x] -> toggleScreen"}},
      {true, false, "backoff", "no_display", {"Screen sharing -> toggleScreen"}},
      {true, std::nullopt, "backoff", "no_display", {}},
      {false, true, "backoff", "no_display", {}},
  };
  for (const Case& c : cases) {
    UIState s;
    s.daemonConnected = c.connected;
    s.screenEnabled = c.enabled;
    s.screenState = c.state;
    s.screenReason = c.reason;
    s.virtualDisplay = "virtual display: off";
    s.lastError = "capture: failed";
    std::string want = "icon=video-display title=\"\"\n";
    want += c.connected ? "Idle — screen sharing ready (off)\n" : "Mossgate host not running (off)\n";
    for (const std::string& w : c.want) want += w + "\n";
    want += "virtual display: off (off)\nLast error: capture: failed (off)\n";
    const std::string got = snapshot(MenuModel::build(s, false));
    EXPECT_EQ(got.substr(0, got.find("-\n")), want) << c.state << " " << c.reason;
  }
}

TEST(MenuModelTest, OnePermissionMissing) {
  UIState s;
  s.tcc = {.screenRecording = true, .accessibility = false, .displays = 1};
  const std::string plain = snapshot(MenuModel::build(s, false));
  EXPECT_NE(plain.find("Screen Recording: allowed (off)\nAccessibility: not allowed (off)\n-\n"), std::string::npos);
  const std::string withPanes = snapshot(MenuModel::build(s, false, panes()));
  EXPECT_NE(withPanes.find("Screen Recording: allowed (off)\n"
                       "Accessibility: not allowed — open Settings -> openAccessibility\n"
                       "Ask for permissions… -> requestTCC\n"),
            std::string::npos);
}

}  // namespace
}  // namespace mossgate::deskagent
