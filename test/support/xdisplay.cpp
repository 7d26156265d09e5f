#include "test/support/xdisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/lookpath.h"
#include "platform/subprocess.h"

extern char** environ;

namespace mossgate::testsupport {

namespace {

using namespace std::chrono_literals;

// One line from fd, within limit; the line without its line feed.
std::expected<std::string, std::string> readLine(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::unexpected("timed out after reading \"" + out + "\"");
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("ended before a line: \"" + out + "\"");
    if (c == '\n') return out;
    out += c;
  }
}

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) rd = p[0], wr = p[1];
  }
  ~Pipe() {
    closeWrite();
    if (rd >= 0) ::close(rd);
  }
  void closeWrite() {
    if (wr >= 0) ::close(wr);
    wr = -1;
  }
};

bool endedWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

bool XDisplay::available() { return platform::LookPath("Xvfb").has_value(); }

std::vector<std::string> XDisplay::env() const {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("DISPLAY=") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
        kv.starts_with("WAYLAND_DISPLAY=") || kv.starts_with("AT_SPI_BUS_ADDRESS="))
      continue;
    out.emplace_back(kv);
  }
  out.push_back("DISPLAY=" + name_);
  if (!bus_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
  return out;
}

std::expected<pid_t, std::string> XDisplay::spawn(const std::vector<std::string>& argv, int reportFd) {
  auto path = platform::LookPath(argv[0]);
  if (!path) return std::unexpected(argv[0] + ": not installed");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs = name_.empty() ? std::vector<std::string>{} : env();
  std::vector<char*> envp;
  if (name_.empty()) {
    for (char** e = environ; *e; ++e) envp.push_back(*e);
  } else {
    for (std::string& e : envs) envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The report pipe becomes descriptor 3 of the child (dup2 clears close-on-exec there).
  if (reportFd >= 0) posix_spawn_file_actions_adddup2(&fa, reportFd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SetFreshSignals(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(argv[0] + ": " + std::strerror(rc));
  pids_.push_back(pid);
  return pid;
}

std::expected<std::unique_ptr<XDisplay>, std::string> XDisplay::start(const Options& o) {
  std::unique_ptr<XDisplay> d(new XDisplay());
  {
    Pipe p;
    if (p.rd < 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    const std::string screen = std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.depth);
    auto pid = d->spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen,
                         "+extension", "Composite", "+extension", "DAMAGE", "+extension", "XFIXES", "+extension",
                         "RANDR", "+extension", "MIT-SHM", "+extension", "XTEST"},
                        p.wr);
    if (!pid) return std::unexpected(pid.error());
    p.closeWrite();
    auto number = readLine(p.rd, 15s);
    if (!number || number->empty()) return std::unexpected("Xvfb did not report its display: " + (number ? std::string("empty") : number.error()));
    d->name_ = ":" + *number;
  }
  if (o.sessionBus) {
    Pipe p;
    if (p.rd < 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    auto pid = d->spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, p.wr);
    if (!pid) return std::unexpected(pid.error());
    p.closeWrite();
    auto addr = readLine(p.rd, 15s);
    if (!addr || addr->empty()) return std::unexpected("dbus-daemon did not report its address");
    d->bus_ = *addr;
  }
  if (o.windowManager) {
    auto pid = d->spawn({"openbox", "--sm-disable"}, -1);
    if (!pid) return std::unexpected(pid.error());
    // Running once it has claimed the root window's manager check property.
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      platform::RunRequest req;
      req.argv = {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"};
      req.env = d->env();
      req.limit = 5s;
      if (platform::Run(req).out.find("window id") != std::string::npos) break;
      if (std::chrono::steady_clock::now() >= until) return std::unexpected("openbox did not start");
      std::this_thread::sleep_for(50ms);
    }
  }
  return d;
}

XDisplay::~XDisplay() { stopAll(); }

void XDisplay::stopAll() {
  // The clients first, the server last.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    const pid_t pid = *it;
    ::kill(-pid, SIGTERM);
    if (!endedWithin(pid, 3s)) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // What the process started in its group (services the bus activated) goes with it.
    ::kill(-pid, SIGKILL);
  }
}

}  // namespace mossgate::testsupport
