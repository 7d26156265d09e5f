// For tests only: a program on a test display (a small zenity dialog, whose _NET_WM_PID
// GTK sets, or an outside watcher such as xev), in a process group of its own, with its
// output thrown away; terminated, killed after a grace period, and reaped when the
// object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/subprocess.h"
#include "test/support/xdisplay.h"

namespace mossgate::deskagent {

// The arguments of a zenity information dialog whose title and text are title.
inline std::vector<std::string> dialogArgs(const std::string& title, int width, int height) {
  return {"zenity", "--info", "--title=" + title, "--text=" + title, "--width=" + std::to_string(width),
          "--height=" + std::to_string(height)};
}

class TestProgram {
 public:
  TestProgram(const testsupport::XDisplay& d, std::vector<std::string> argv) {
    std::vector<std::string> env = d.env();
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    platform::SetFreshSignals(attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, a[0], &fa, &attr, a.data(), e.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~TestProgram() { close(); }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the program and its group and reaps it.
  void close() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace mossgate::deskagent
