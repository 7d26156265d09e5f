#include "pkg/termhost/attn/tty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "pkg/base/strings.h"
#include "platform/proctable.h"

namespace mossgate::termhost {
namespace {

constexpr std::array<std::string_view, 9> kShellNames = {
    "sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "ash", "busybox"};

constexpr std::size_t kMaxPsLine = 65536;

using base::allDigits;
using base::parseInt;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

base::SysTime fromTimespec(const struct timespec& ts) {
  return base::SysTime{std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec}};
}

class FdProbe final : public TTYProbe {
 public:
  FdProbe(int fd, bool own) : fd_(fd), own_(own) {}
  ~FdProbe() override { Close(); }
  FdProbe(const FdProbe&) = delete;
  FdProbe& operator=(const FdProbe&) = delete;

  void Close() override {
    if (own_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  TTYSample Sample() override {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {};
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) n = 0;
    return {fromTimespec(st.st_atim), n, true};
  }

 private:
  int fd_;
  bool own_;
};

class PathProbe final : public TTYProbe {
 public:
  explicit PathProbe(std::string path) : path_(std::move(path)) {}
  void Close() override {}
  TTYSample Sample() override {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return {};
    return {fromTimespec(st.st_atim), 0, true};
  }

 private:
  std::string path_;
};

}  // namespace

std::optional<psRowMap> psTable() {
  auto table = platform::readProcTable();
  if (!table) return std::nullopt;
  psRowMap rows;
  for (const auto& p : *table)
    rows[p.pid] = psRow{p.ppid, p.pgid, p.tpgid, ttyNameOfDevice(p.ttyNr), p.comm};
  return rows;
}

psRowMap psRows(std::string_view out) {
  psRowMap rows;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? out.size() : nl;
    std::string_view line = out.substr(pos, end - pos);
    if (line.size() > kMaxPsLine) break;
    pos = end + 1;

    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isBlank(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !isBlank(line[j])) ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 5) continue;
    int pid = 0;
    psRow r;
    if (!parseInt(f[0], pid) || !parseInt(f[1], r.ppid) || !parseInt(f[2], r.pgid) ||
        !parseInt(f[3], r.tpgid))
      continue;
    r.tty = std::string(f[4]);
    for (std::size_t k = 5; k < f.size(); ++k) {
      if (k > 5) r.comm.push_back(' ');
      r.comm.append(f[k]);
    }
    rows[pid] = std::move(r);
  }
  return rows;
}

bool psIsShell(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with('-')) name.remove_prefix(1);
  for (auto s : kShellNames)
    if (s == name) return true;
  return false;
}

bool ttyNameProbeable(std::string_view name) {
  if (name == "console") return true;
  if (name.starts_with("pts/")) return allDigits(name.substr(4), 1, 7);
  if (name.starts_with("ttys")) return allDigits(name.substr(4), 3, 4);
  if (name.starts_with("tty")) return allDigits(name.substr(3), 1, 2);
  return false;
}

std::string ttyNameOfDevice(int ttyNr) {
  if (ttyNr == 0) return "?";
  const auto dev = static_cast<dev_t>(static_cast<unsigned>(ttyNr));
  const unsigned maj = major(dev), min = minor(dev);
  if (maj >= 136 && maj <= 143) return "pts/" + std::to_string((maj - 136) * 256 + min);
  if (maj == 4 && min < 64) return "tty" + std::to_string(min);
  if (maj == 5 && min == 1) return "console";
  return "?";
}

AgentTTY psAgentTTY(const psRowMap& rows, int self) {
  auto me = rows.find(self);
  if (me == rows.end()) return {};
  const int parent = me->second.ppid;
  int agent = parent;
  if (auto p = rows.find(parent); p != rows.end() && psIsShell(p->second.comm) && p->second.ppid > 1)
    agent = p->second.ppid;
  if (agent <= 1) return {};
  auto a = rows.find(agent);
  if (a != rows.end() && a->second.tpgid > 0 && a->second.tpgid == a->second.pgid) {
    std::string name = a->second.tty;
    if (name.size() > 1 && name[0] == 's' && allDigits(std::string_view(name).substr(1), 1, name.size()))
      name = "tty" + name;
    if (ttyNameProbeable(name)) return {agent, name};
  }
  return {agent, ""};
}

AgentTTY psAgentTTY(std::string_view psOutput, int self) {
  return psAgentTTY(psRows(psOutput), self);
}

std::unique_ptr<TTYProbe> ttyProbeFd(int fd, bool own) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
  struct termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return nullptr;
  return std::make_unique<FdProbe>(fd, own);
}

std::unique_ptr<TTYProbe> ttyProbeName(std::string_view name) {
  if (name.empty() || !ttyNameProbeable(name)) return nullptr;
  std::string path = "/dev/" + std::string(name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    if (auto p = ttyProbeFd(fd, true)) return p;
    ::close(fd);
  }
  return std::make_unique<PathProbe>(std::move(path));
}

HookAgent findHookAgent(int self, bool wantProbe,
                        const std::function<std::optional<psRowMap>()>& table) {
  HookAgent out;
  std::string name;
  if (auto rows = table ? table() : psTable()) {
    AgentTTY at = psAgentTTY(*rows, self);
    out.agent = at.agent;
    name = std::move(at.tty);
  }
  if (!wantProbe) return out;

  const pid_t target = out.agent > 1 ? out.agent : ::getppid();
  const pid_t group = ::getpgid(target);
  if (group > 0) {
    for (int fd : {0, 1, 2}) {
      if (!::isatty(fd) || ::tcgetpgrp(fd) != group) continue;
      if (auto p = ttyProbeFd(fd, false)) {
        out.probe = std::move(p);
        return out;
      }
    }
  }
  out.probe = ttyProbeName(name);
  return out;
}

std::function<bool()> hookAgentAlive(int agent) {
  const pid_t firstParent = ::getppid();
  const pid_t target = agent >= 2 ? agent : firstParent;
  if (target <= 1) return {};
  return [firstParent, target] {
    if (::getppid() != firstParent) return false;
    if (::kill(target, 0) != 0 && errno == ESRCH) return false;
    return true;
  };
}

}  // namespace mossgate::termhost
