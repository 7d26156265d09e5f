// For tests only: a small zenity dialog on a test display (GTK sets its _NET_WM_PID), in
// a process group of its own; terminated, killed after a grace period, and reaped when
// the object goes.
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

class TestDialog {
 public:
  TestDialog(const testsupport::XDisplay& d, const std::string& title, int width, int height) {
    std::vector<std::string> env = d.env();
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    std::vector<std::string> argv = {"zenity", "--info", "--title=" + title, "--text=" + title,
                                     "--width=" + std::to_string(width), "--height=" + std::to_string(height)};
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
    if (posix_spawnp(&pid_, "zenity", &fa, &attr, a.data(), e.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~TestDialog() { close(); }
  TestDialog(const TestDialog&) = delete;
  TestDialog& operator=(const TestDialog&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the dialog and its group and reaps it.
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
