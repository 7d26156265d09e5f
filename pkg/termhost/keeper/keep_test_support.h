// Test helpers for the keeper client and the hand-over: a keeper program (a small script
// that re-runs this test binary in the keeper role), link settings with a log sink that
// outlives every client, and the clean-up of a keeper that a test started.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/termhost/keeper/keep.h"
#include "pkg/termhost/keeper/keeper.h"
#include "pkg/termhost/keeper/keep_client.h"
#include "pkg/termhost/keeper/keep_unix.h"

namespace mossgate::termhost::testing {

// The gtest filter of the keeper role (see keep_client_test.cpp).
inline constexpr std::string_view kKeeperRoleFilter = "KeepTestHelper.Keeper";

// Collects log lines; shared by the settings so that clients may log after a test body.
class LogSink {
 public:
  void add(const std::string& line) {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    for (auto& l : lines_)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  int count(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_)
      if (l.starts_with(prefix)) ++n;
    return n;
  }
  bool wait(std::string_view prefix, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!has(prefix)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string text() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The peer check of the link on this machine: the peer runs as this user.
inline KeepPeerCheck uidPeerCheck() {
  return [](int fd) -> std::expected<void, std::string> {
    auto uid = keepPeerUID(fd);
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::geteuid()) return std::unexpected("peer uid " + std::to_string(*uid));
    return {};
  };
}

// Writes an executable keeper program at path: run as "<path> term-keeper --dir D", it
// runs a keeper of the given version for D in this test binary.
inline void writeKeeperProgram(const std::string& path, const std::string& version) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "[ \"$1\" = term-keeper ] && [ \"$2\" = --dir ] || exit 2\n"
      << "unset GTEST_OUTPUT\n"
      << "MG_KEEPER_DIR=\"$3\" MG_KEEPER_VERSION='" << version << "' exec '" << self
      << "' --gtest_filter=" << kKeeperRoleFilter << "\n";
  }
  ::chmod(path.c_str(), 0700);
}

// The keeper role (kKeeperRoleFilter): a keeper process for the directory the keeper
// program was given. Every test binary whose tests start keepers through
// writeKeeperProgram defines the test KeepTestHelper.Keeper as a call of this.
inline void runKeeperRole() {
  using namespace std::chrono_literals;
  const char* dir = std::getenv("MG_KEEPER_DIR");
  const char* version = std::getenv("MG_KEEPER_VERSION");
  if (!dir || !version) GTEST_SKIP() << "runs only as a keeper program";
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  KeeperOptions o;
  o.Dir = dir;
  o.Version = version;
  o.PeerOK = uidPeerCheck();
  o.Logf = [](const std::string& line) { std::cerr << "KeepAudit " << line << std::endl; };
  // Short idle exit so that a keeper a failed test leaves behind goes away by itself.
  o.IdleExit = 3s;
  o.Tick = 200ms;
  o.OrphanAfter = 10min;
  auto r = RunKeeper(o);
  if (!r && r.error() != kKeeperAnotherRuns) FAIL() << r.error();
}

// Link settings for a test keeper.
inline KeepOptions keepTestOptions(const std::string& dir, const std::string& exe,
                                   const std::string& version,
                                   const std::shared_ptr<LogSink>& sink) {
  KeepOptions o;
  o.Dir = dir;
  o.Exe = exe;
  o.Version = version;
  o.PeerOK = uidPeerCheck();
  o.Logf = [sink](const std::string& line) { sink->add(line); };
  return o;
}

// Ends every shell of the keeper serving dir and asks it to quit, until no keeper holds
// the directory's lock (at most about 30 seconds).
inline void stopTestKeeper(const std::string& dir) {
  KeepOptions o;
  o.Dir = dir;
  o.Version = "cleanup";
  o.PeerOK = uidPeerCheck();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto c = KeepClient::dial(o, false);
    if (!c) break;  // nobody listens any more
    (void)(*c)->KillAll();
    keepMsg quit;
    quit.T = "quit";
    auto r = (*c)->request(-1, nullptr, quit);
    (*c)->Close();
    if (r) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  waitKeeperGone(dir, std::chrono::seconds(10));
}

}  // namespace mossgate::termhost::testing
