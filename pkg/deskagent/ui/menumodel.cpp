#include "pkg/deskagent/ui/menumodel.h"

#include <cstdio>
#include <ctime>

namespace mossgate::deskagent {
namespace {

MenuItem label(std::string text) {
  MenuItem i;
  i.text = std::move(text);
  return i;
}

MenuItem action(std::string text, MenuAction a, bool checked = false) {
  MenuItem i;
  i.text = std::move(text);
  i.enabled = true;
  i.checked = checked;
  i.action = a;
  return i;
}

MenuItem separator() {
  MenuItem i;
  i.separator = true;
  return i;
}

// Every "_" of a reason word as a space ("no_display" reads "no display").
std::string spaced(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

}  // namespace

std::string MenuModel::iconFor(const UIState& s) {
  const bool alert = s.controlled || s.codeTerminals > 0 || s.codeTermPaused;
  return std::string(alert ? iconAlert : iconIdle);
}

std::string MenuModel::titleFor(const UIState& s) {
  if (s.codeTerminals >= 1) return " 终端正在使用";
  if (s.controlled) return " MG";
  return "";
}

std::string MenuModel::localShortTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

MenuModel MenuModel::build(const UIState& s, std::optional<bool> ctrlAsCommand) {
  return build(s, ctrlAsCommand, Options{});
}

MenuModel MenuModel::build(const UIState& s, std::optional<bool> ctrlAsCommand, const Options& opts) {
  MenuModel m;
  m.icon = iconFor(s);
  m.title = titleFor(s);
  auto& items = m.items;

  if (s.controlled) {
    std::string who = s.wallet.empty() ? "by someone with this computer's ID and code" : "from your Mossgate account";
    items.push_back(label("Controlled " + who + " (" + (s.ip.empty() ? std::string("?") : s.ip) + ")"));
    if (s.since) items.push_back(label("since " + (opts.shortTime ? opts.shortTime(*s.since) : localShortTime(*s.since))));
    items.push_back(action("Disconnect", MenuAction::disconnect));
  } else {
    items.push_back(label(s.daemonConnected ? "Idle — screen sharing ready" : "Mossgate host not running"));
  }

  if (s.codeTermPaused) {
    items.push_back(label("有人多次尝试用验证码开终端，已暂停"));
    items.push_back(action("恢复 Resume", MenuAction::resumeTerminals));
  }
  if (s.codeTerminals > 0) {
    items.push_back(label("终端正在使用 (" + std::to_string(s.codeTerminals) + ")"));
    items.push_back(action("结束 End terminal", MenuAction::endTerminals));
  }
  if (s.videoOn) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Streaming %d×%d, %.0f fps", s.videoSize.first, s.videoSize.second, s.fps);
    items.push_back(label(buf));
  }
  if (s.daemonConnected && s.screenEnabled) {
    items.push_back(action("Screen sharing", MenuAction::toggleScreen, *s.screenEnabled));
    if (*s.screenEnabled && s.screenState != "register" && !s.screenReason.empty())
      items.push_back(label("  waiting: " + spaced(s.screenReason)));
  }
  if (!s.virtualDisplay.empty()) items.push_back(label(s.virtualDisplay));
  if (!s.lastError.empty()) items.push_back(label("Last error: " + s.lastError));
  items.push_back(separator());

  auto permission = [&](std::string name, bool granted, MenuAction open) {
    if (granted)
      items.push_back(label(name + "allowed"));
    else if (opts.panes)
      items.push_back(action(name + "not allowed — open Settings", open));
    else
      items.push_back(label(name + "not allowed"));
  };
  permission("Screen Recording: ", s.tcc.screenRecording, MenuAction::openScreenRecording);
  permission("Accessibility: ", s.tcc.accessibility, MenuAction::openAccessibility);
  if (opts.panes && (!s.tcc.screenRecording || !s.tcc.accessibility))
    items.push_back(action("Ask for permissions…", MenuAction::requestTCC));
  items.push_back(separator());

  items.push_back(action("Ctrl acts as ⌘", MenuAction::toggleCtrl, ctrlAsCommand.value_or(false)));
  items.push_back(separator());
  MenuItem quit = action("Quit Mossgate Host Agent", MenuAction::quit);
  quit.key = "q";
  items.push_back(std::move(quit));
  return m;
}

}  // namespace mossgate::deskagent
