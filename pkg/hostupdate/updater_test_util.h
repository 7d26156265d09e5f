// Test helper of the update package: the fake root updater (test/fake_updater.py) as a
// child process, run as this user, or as "nobody" through setpriv when the test runs as
// root. Its standard input is a pipe whose closing ends it; its output lines are read
// with a deadline. The destructor ends and reaps it. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"

extern char** environ;

namespace mossgate::hostupdate {

class FakeUpdater {
 public:
  FakeUpdater(const FakeUpdater&) = delete;
  FakeUpdater& operator=(const FakeUpdater&) = delete;

  // Serves socketPath in mode ("ok", "refuse", "long"); asUID >= 0 runs it under that
  // user id (needs root). Returns once it listens.
  static std::expected<std::unique_ptr<FakeUpdater>, std::string> start(const std::string& socketPath,
                                                                       const std::string& mode, int asUID = -1) {
    const std::string script = std::string(build::kSourceDir) + "/test/fake_updater.py";
    std::vector<std::string> argv;
    if (asUID >= 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(asUID), "--regid=" + std::to_string(asUID),
              "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {"/usr/bin/python3", script, socketPath, mode});
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::unexpected("cannot start " + argv[0]);
    }
    std::unique_ptr<FakeUpdater> f(new FakeUpdater(pid, in[1], out[0]));
    auto ready = f->readLine(std::chrono::seconds(20));
    if (!ready || *ready != "ready") return std::unexpected("fake updater did not start: " + ready.value_or(ready.error()));
    return f;
  }

  ~FakeUpdater() {
    ::close(in_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    ::close(out_);
  }

  // The next output line (one per connection served).
  std::expected<std::string, std::string> readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("timed out"));
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::unexpected(std::string("exited"));
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  FakeUpdater(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_, out_;
  std::string buf_;
};

}  // namespace mossgate::hostupdate
