#include "pkg/termhost/attn/process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pkg/termhost/attn/tty.h"
#include "platform/proctable.h"
#include "pkg/termhost/attn/tty.h"

namespace mossgate::termhost {

std::string_view String(pcSig s) {
  switch (s) {
    case pcSig::stop: return "STOP";
    case pcSig::cont: return "CONT";
    case pcSig::term: return "TERM";
    case pcSig::kill: return "KILL";
  }
  return "?";
}

// ---- The /proc implementation ------------------------------------------------------

namespace {

pcProc procOf(platform::ProcInfo&& p) {
  pcProc r;
  r.Pid = p.pid;
  r.Ppid = p.ppid;
  r.Pgid = p.pgid;
  r.Sid = p.sid;
  r.Tpgid = p.tpgid;
  r.Uid = p.uid;
  r.Start = p.start;
  r.Stopped = p.stopped();
  r.Comm = std::move(p.comm);
  return r;
}

}  // namespace

std::vector<std::string> sysPC::Args(int pid) const {
  if (pid <= 0) return {};
  auto a = platform::readProcArgs(pid);
  return a ? std::move(*a) : std::vector<std::string>{};
}

std::optional<pcProc> sysPC::Get(int pid) const {
  if (pid <= 0) return std::nullopt;
  auto p = platform::readProc(pid, platform::ProcFields::WithUid);
  if (!p || p->pid != pid) return std::nullopt;
  return procOf(std::move(*p));
}

std::vector<pcProc> sysPC::List() const {
  auto t = platform::readProcTable(platform::ProcFields::WithUid);
  std::vector<pcProc> out;
  if (!t) return out;
  out.reserve(t->size());
  for (auto& p : *t)
    if (p.pid > 0) out.push_back(procOf(std::move(p)));
  return out;
}

int sysPC::Self() const { return static_cast<int>(::getpid()); }

int sysPC::Uid() const { return static_cast<int>(::getuid()); }

std::expected<void, int> sysPC::Signal(int pid, pcSig kind) const {
  int sig = 0;
  switch (kind) {
    case pcSig::stop: sig = SIGSTOP; break;
    case pcSig::cont: sig = SIGCONT; break;
    case pcSig::term: sig = SIGTERM; break;
    case pcSig::kill: sig = SIGKILL; break;
  }
  if (::kill(static_cast<pid_t>(pid), sig) != 0) return std::unexpected(errno);
  return {};
}

// ---- Guarded signal ----------------------------------------------------------------

bool pcSignalRef(const pcOps& ops, const pcRef& ref, pcSig kind) {
  auto p = ops.Get(ref.Pid);
  if (!p || p->Start != ref.Start || p->Uid != ops.Uid() || ref.Pid < 2 || ref.Pid == ops.Self())
    return false;
  return ops.Signal(ref.Pid, kind).has_value();
}

// ---- Target selection --------------------------------------------------------------

namespace {

using Index = std::unordered_map<int, const pcProc*>;

Index indexOf(const std::vector<pcProc>& list) {
  Index ix;
  ix.reserve(list.size());
  for (const pcProc& p : list) ix.emplace(p.Pid, &p);
  return ix;
}

// Adds children of members while a pass adds any; admit decides on a candidate child.
template <class Admit>
void grow(const std::vector<pcProc>& list, std::unordered_set<int>& set, Admit admit) {
  for (bool added = true; added;) {
    added = false;
    for (const pcProc& p : list) {
      if (set.count(p.Pid) || !set.count(p.Ppid)) continue;
      if (!admit(p)) continue;
      set.insert(p.Pid);
      added = true;
    }
  }
}

// Foreign count and targets of a grown set.
void finish(const std::vector<pcProc>& list, const std::unordered_set<int>& set, int uid,
            pcSelection& sel) {
  for (const pcProc& p : list) {
    if (set.count(p.Pid)) {
      sel.targets.push_back(p);
    } else if (set.count(p.Ppid) && p.Pid > 1 && p.Uid != uid) {
      ++sel.foreign;
    }
  }
}

}  // namespace

pcSelection pcShellTargetsN(const std::vector<pcProc>& list, int leader, int self, int uid) {
  pcSelection sel;
  const Index ix = indexOf(list);
  auto li = ix.find(leader);
  if (li == ix.end() || leader < 2) {
    sel.refusal = kPcGone;
    return sel;
  }
  const pcProc& L = *li->second;
  const int F = L.Tpgid;
  const bool shell = psIsShell(L.Comm);
  if (F <= 0 || (F == leader && shell)) {
    sel.refusal = kPcNoJob;
    return sel;
  }

  std::unordered_set<int> set;
  std::int64_t s0 = 0;
  bool any = false;
  for (const pcProc& p : list) {
    const bool seed = p.Pgid == F && p.Pid > 1 && p.Pid != self && p.Uid == uid &&
                      p.Sid == leader && (p.Pid != leader || F == leader);
    if (!seed) continue;
    set.insert(p.Pid);
    if (!any || p.Start < s0) s0 = p.Start;
    any = true;
  }
  if (!any) {
    sel.refusal = kPcNoJob;
    return sel;
  }
  grow(list, set, [&](const pcProc& p) {
    return p.Pid > 1 && p.Pid != self && p.Pid != leader && p.Uid == uid &&
           (p.Sid == leader || p.Start >= s0);
  });
  finish(list, set, uid, sel);
  if (shell && F != leader) sel.pinned = L;
  return sel;
}

namespace {

// The daemon's ancestors in the list, self included: at most 64 steps up while the pid
// is above 1, stopping at a pid that is not listed.
std::unordered_set<int> ancestorsOf(const Index& ix, int self) {
  std::unordered_set<int> out;
  int pid = self;
  for (int i = 0; i < 64 && pid > 1; ++i) {
    auto it = ix.find(pid);
    if (it == ix.end()) break;
    out.insert(pid);
    pid = it->second->Ppid;
  }
  return out;
}

}  // namespace

pcSelection pcTreeTargetsN(const std::vector<pcProc>& list, const pcRef& root, int self,
                           int uid) {
  pcSelection sel;
  const Index ix = indexOf(list);
  auto ri = ix.find(root.Pid);
  if (ri == ix.end()) {
    sel.refusal = kPcGone;
    return sel;
  }
  const pcProc& R = *ri->second;
  if (R.Start != root.Start || R.Uid != uid) {
    sel.refusal = kPcChanged;
    return sel;
  }
  const std::unordered_set<int> anc = ancestorsOf(ix, self);
  if (root.Pid <= 1 || anc.count(root.Pid) || pcLauncher(R.Comm)) {
    sel.refusal = kPcNotSupported;
    return sel;
  }
  std::unordered_set<int> set{root.Pid};
  grow(list, set, [&](const pcProc& p) {
    return p.Pid >= 2 && p.Uid == uid && !anc.count(p.Pid) && p.Start >= root.Start;
  });
  finish(list, set, uid, sel);
  return sel;
}

std::optional<pcRef> pcExtAgentOf(const pcOps* ops, int peer) {
  if (!ops || peer < 2) return std::nullopt;
  const int uid = ops->Uid();
  const int self = ops->Self();
  auto hook = ops->Get(peer);
  if (!hook || hook->Uid != uid) return std::nullopt;
  auto cand = ops->Get(hook->Ppid);
  if (!cand) return std::nullopt;
  if (psIsShell(cand->Comm)) {
    if (cand->Ppid < 2 || !pcShellDashC(ops->Args(cand->Pid))) return std::nullopt;
    cand = ops->Get(cand->Ppid);
    if (!cand) return std::nullopt;
  }
  if (cand->Pid <= 1 || cand->Pid == self || cand->Uid != uid || psIsShell(cand->Comm) ||
      pcLauncher(cand->Comm))
    return std::nullopt;
  // The candidate must not host the daemon.
  int pid = self;
  for (int i = 0; i < 64 && pid > 1; ++i) {
    if (pid == cand->Pid) return std::nullopt;
    auto p = ops->Get(pid);
    if (!p) break;
    pid = p->Ppid;
  }
  return refOf(*cand);
}

bool pcShellDashC(const std::vector<std::string>& args) {
  if (args.size() < 3) return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || !a.starts_with("-") || a.starts_with("--")) return false;
    if (a.find('c', 1) != std::string::npos) return true;
  }
  return false;
}

const std::vector<std::string_view>& pcLauncherNames() {
  static const std::vector<std::string_view> names = {
      // terminals and multiplexers
      "tmux", "screen", "zellij", "terminal", "iterm2", "iterm", "kitty", "alacritty",
      "konsole", "xterm", "foot", "ghostty", "warp", "tabby", "hyper", "dtach", "abduco",
      "byobu", "ptyxis", "kgx", "urxvt", "rxvt", "urxvtd", "st", "lxterminal", "qterminal",
      "terminology", "guake", "tilda", "rio", "yakuake", "sakura", "cool-retro-term",
      "contour",
      // remote login, login and system machinery
      "sshd", "ssh", "mosh-server", "login", "launchd", "systemd", "init", "su", "sudo",
      "cron", "xpcproxy",
      // editors and IDEs
      "code", "code-insiders", "cursor", "windsurf", "electron", "zed", "zed-editor", "nvim",
      "vim", "vi", "gvim", "mvim", "emacs", "emacsclient", "nano", "idea", "java", "pycharm",
      "goland", "webstorm", "clion", "rider", "rustrover", "phpstorm", "rubymine",
      "datagrip", "studio", "fleet", "sublime_text", "subl", "atom", "kate", "gedit",
      // the daemon itself
      "mossgate-host"};
  return names;
}

const std::vector<std::string_view>& pcLauncherPrefixes() {
  static const std::vector<std::string_view> prefixes = {
      "tmux:", "wezterm", "gnome-terminal", "xfce4-terminal", "mate-terminal", "terminator",
      "tilix", "code helper", "cursor helper", "electron helper", "systemd-", "sshd:",
      "screen-", "iterm2", "kitty-", "windsurf helper", "code - insiders", "ptyxis-",
      "gnome-console", "emacs-", "nvim-", "jetbrains", "zed "};
  return prefixes;
}

bool pcLauncher(std::string_view name) {
  static const std::set<std::string_view> names(pcLauncherNames().begin(),
                                                pcLauncherNames().end());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  if (name.starts_with('-')) name.remove_prefix(1);
  std::string low(name);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.empty()) return true;
  if (names.count(low)) return true;
  for (std::string_view p : pcLauncherPrefixes())
    if (std::string_view(low).starts_with(p)) return true;
  return false;
}

// ---- Socket peers and liveness -----------------------------------------------------

std::optional<std::pair<int, int>> peerCred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return std::pair{static_cast<int>(cred.pid), static_cast<int>(cred.uid)};
}

std::int64_t attnPeerPid(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0 || ss.ss_family != AF_UNIX)
    return 0;
  auto pc = peerCred(fd);
  if (!pc || pc->second != static_cast<int>(::getuid()) || pc->first <= 1) return 0;
  return pc->first;
}

std::pair<bool, bool> attnPidAlive(std::int64_t pid) {
  if (pid <= 0 || pid > 0x7fffffff) return {false, false};
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return {true, true};
  if (errno == ESRCH) return {false, true};
  return {false, false};
}

std::optional<pcRef> pcForegroundOf(const pcOps& ops, const ProcessPtr& shell) {
  if (!shell) return std::nullopt;
  const int L = shell->Pid();
  auto P = ops.Get(L);
  if (!P || L <= 1 || P->Tpgid <= 0) return std::nullopt;
  if (P->Tpgid == L) {
    if (psIsShell(P->Comm)) return std::nullopt;
    return pcRef{L, P->Start};
  }
  auto G = ops.Get(P->Tpgid);
  if (!G || G->Pid <= 1 || G->Pid == ops.Self() || G->Uid != ops.Uid() || G->Pgid != G->Pid ||
      G->Sid != L)
    return std::nullopt;
  return pcRef{G->Pid, G->Start};
}

}  // namespace mossgate::termhost
