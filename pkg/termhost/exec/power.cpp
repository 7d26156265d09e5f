#include "pkg/termhost/exec/power.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "pkg/base/strings.h"
#include "platform/power.h"

namespace mossgate::termhost {

namespace {

std::mutex hooksMu;
PowerHooks& hooksSlot() {
  static PowerHooks h = defaultPowerHooks();
  return h;
}

// Fills every empty member of h from d.
void fill(PowerHooks& h, const PowerHooks& d) {
  if (!h.Euid) h.Euid = d.Euid;
  if (!h.ShutdownPids) h.ShutdownPids = d.ShutdownPids;
  if (!h.ProcName) h.ProcName = d.ProcName;
  if (!h.Terminate) h.Terminate = d.Terminate;
  if (!h.ScheduledFile) h.ScheduledFile = d.ScheduledFile;
  if (!h.RunCmd) h.RunCmd = d.RunCmd;
  if (!h.MarkBefore) h.MarkBefore = d.MarkBefore;
  if (!h.MarkAfter) h.MarkAfter = d.MarkAfter;
  if (!h.CancelOwn) h.CancelOwn = d.CancelOwn;
}

constexpr std::string_view kWinShutdown = "C:\\Windows\\System32\\shutdown.exe";

}  // namespace

PowerHooks defaultPowerHooks() {
  PowerHooks h;
  h.Euid = [] { return static_cast<int>(::geteuid()); };
  h.ShutdownPids = []() -> std::expected<std::vector<int>, std::string> {
    return platform::ShutdownPids();
  };
  h.ProcName = [](int pid) { return platform::ProcName(pid); };
  h.Terminate = [](int pid) { return platform::TerminateProcess(pid); };
  h.ScheduledFile = [] { return platform::ScheduledShutdownFile(); };
  h.RunCmd = [](const std::vector<std::string>& argv) { return platform::RunPowerCommand(argv); };
  h.MarkBefore = [] {
    if constexpr (kPowerOS != PowerOS::macOS) return std::vector<int>{};
    auto r = powerHooks().ShutdownPids();
    return r ? *r : std::vector<int>{};
  };
  h.MarkAfter = [](const std::vector<int>& before) {
    return powerMarkAfterOn(kPowerOS, powerHooks(), before);
  };
  h.CancelOwn = [](const PowerMark& m) { return powerCancelOwnOn(kPowerOS, powerHooks(), m); };
  return h;
}

PowerHooks powerHooks() {
  std::lock_guard g(hooksMu);
  return hooksSlot();
}

PowerHooks setPowerHooks(PowerHooks h) {
  fill(h, defaultPowerHooks());
  std::lock_guard g(hooksMu);
  PowerHooks old = std::move(hooksSlot());
  hooksSlot() = std::move(h);
  return old;
}

std::optional<std::vector<std::string>> execPowerCommandFor(std::string_view word, PowerOS os,
                                                            bool root) {
  const bool restart = word == "restart";
  if (!restart && word != "shutdown") return std::nullopt;
  const bool macRoot = (os == PowerOS::macOS || os == PowerOS::linux) && root;
  if (macRoot) return std::vector<std::string>{"/sbin/shutdown", restart ? "-r" : "-h", "+1"};
  switch (os) {
    case PowerOS::macOS:
      return std::vector<std::string>{
          "/usr/bin/osascript", "-e",
          std::string("tell application \"System Events\" to ") + (restart ? "restart" : "shut down")};
    case PowerOS::linux:
      return std::vector<std::string>{"/usr/bin/systemctl", "--no-ask-password",
                                      restart ? "reboot" : "poweroff"};
    case PowerOS::windows:
      return std::vector<std::string>{std::string(kWinShutdown), restart ? "/r" : "/s", "/t", "60"};
    case PowerOS::other:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ExecPowerCommand(std::string_view word) {
  return execPowerCommandFor(word, kPowerOS, powerHooks().Euid() == 0);
}

std::optional<ExecStart> execPowerRequest(const ExecStart& s) {
  if (s.Args.empty()) return std::nullopt;
  auto cmd = ExecPowerCommand(s.Args[0]);
  if (!cmd) return std::nullopt;
  ExecStart r;
  r.Flags = kExecFlagArgv | kExecFlagOwnerApproval | kExecFlagPower;
  r.Shell = 0;
  r.TimeoutSec = 60;
  r.IdleSec = 0;
  r.MaxOutputKB = 64;
  r.Args = std::move(*cmd);
  r.Note = s.Note;
  return r;
}

bool execPowerDelayed(const ExecStart& run) {
  const auto& a = run.Args;
  if (a.size() == 3) return a[0] == "/sbin/shutdown" && a[2] == "+1";
  if (a.size() == 4) return a[2] == "/t" && a[3] == "60";
  return false;
}

std::vector<int> parsePids(std::string_view text) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::isSpace(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !base::isSpace(text[j])) ++j;
    if (j > i) {
      int v = 0;
      if (base::parseInt(text.substr(i, j - i), v) && v > 1) out.push_back(v);
    }
    i = j;
  }
  return out;
}

PowerMark powerMarkAfterOn(PowerOS os, const PowerHooks& h, const std::vector<int>& before) {
  PowerMark m;
  switch (os) {
    case PowerOS::macOS: {
      auto now = h.ShutdownPids();
      if (!now) return m;
      for (int p : *now)
        if (std::find(before.begin(), before.end(), p) == before.end()) m.pids.push_back(p);
      m.known = !m.pids.empty();
      return m;
    }
    case PowerOS::linux: {
      auto f = h.ScheduledFile();
      if (f && *f && !(*f)->empty()) {
        m.sched = **f;
        m.known = true;
      }
      return m;
    }
    case PowerOS::windows:
      m.known = true;
      return m;
    case PowerOS::other:
      return m;
  }
  return m;
}

std::expected<bool, std::string> powerCancelOwnOn(PowerOS os, const PowerHooks& h,
                                                  const PowerMark& m) {
  if (!m.known) return std::unexpected(std::string(kPowerOwnUnknown));
  switch (os) {
    case PowerOS::macOS: {
      int n = 0;
      for (int p : m.pids) {
        const std::string name = h.ProcName(p);
        if (name != "shutdown" && !name.ends_with("/shutdown")) continue;
        if (auto r = h.Terminate(p); !r) return std::unexpected(r.error());
        ++n;
      }
      return n == 0;
    }
    case PowerOS::windows: {
      auto r = h.RunCmd({std::string(kWinShutdown), "/a"});
      if (!r) return std::unexpected(r.error());
      return false;
    }
    case PowerOS::linux: {
      auto f = h.ScheduledFile();
      if (!f) return std::unexpected(f.error());
      if (*f && **f == m.sched) {
        auto r = h.RunCmd({"/sbin/shutdown", "-c"});
        if (!r) return std::unexpected(r.error());
        return false;
      }
      return true;
    }
    case PowerOS::other:
      return std::unexpected(std::string("not supported"));
  }
  return std::unexpected(std::string("not supported"));
}

std::expected<bool, std::string> powerCancelOwn(const PowerMark& m) {
  return powerHooks().CancelOwn(m);
}

}  // namespace mossgate::termhost
