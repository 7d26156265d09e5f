// Test helpers shared by the device store and command-line key tests: deterministic
// keys and delegation ids, and helper processes that re-run this test binary in a
// given role, so that tests can use two real processes on one state directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/bytes.h"
#include "pkg/termticket/crypto.h"

extern char** environ;

namespace mossgate::termhost::testing {

// A 65-byte uncompressed-point-shaped device key derived from a label.
inline base::Bytes deviceKey(const std::string& label) {
  base::Bytes k{0x04};
  auto a = termticket::Sha256(base::asBytes("x:" + label));
  auto b = termticket::Sha256(base::asBytes("y:" + label));
  k.insert(k.end(), a.begin(), a.end());
  k.insert(k.end(), b.begin(), b.end());
  return k;
}

// A valid delegation id (22 characters of base64url for 16 bytes) derived from a label.
inline std::string delegID(const std::string& label) {
  auto h = termticket::Sha256(base::asBytes(label));
  return base::encodeBase64(base::ByteView(h.data(), 16), base::Base64::RawURL);
}

// Waits until path exists; false when the deadline passed first.
inline bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void touch(const std::filesystem::path& path) { std::ofstream(path) << "1"; }

// This test binary re-run with one test selected and extra environment settings;
// output goes to logPath.
class HelperProcess {
 public:
  HelperProcess(const std::string& testFilter, const std::map<std::string, std::string>& env,
                const std::string& logPath) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + testFilter;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status (0..255), -1 when it ended otherwise or did not end in time (it is
  // then killed).
  int wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace mossgate::termhost::testing
