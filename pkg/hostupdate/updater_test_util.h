// Test helper of the update package: the fake root updater (test/fake_updater.py) as a
// child process, run as this user, or as "nobody" through setpriv when the test runs as
// root. Its standard input is a pipe whose closing ends it; its output lines are read
// with a deadline. The destructor ends and reaps it. Not thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "test/support/node_peer.h"

namespace mossgate::hostupdate {

struct FakeUpdater {
  // Serves socketPath in mode ("ok", "refuse", "long"); asUID >= 0 runs it under that
  // user id (needs root). Returns once it listens; each served connection then writes
  // one output line.
  static std::expected<std::unique_ptr<testsupport::LinePeer>, std::string> start(const std::string& socketPath,
                                                                                 const std::string& mode,
                                                                                 int asUID = -1) {
    const std::string script = std::string(build::kSourceDir) + "/test/fake_updater.py";
    std::vector<std::string> argv;
    if (asUID >= 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(asUID), "--regid=" + std::to_string(asUID),
              "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {"/usr/bin/python3", script, socketPath, mode});
    auto peer = testsupport::LinePeer::spawn(std::move(argv), "fake updater");
    if (!peer) return std::unexpected(peer.error());
    auto ready = (*peer)->readLine(std::chrono::seconds(20));
    if (!ready || *ready != "ready") return std::unexpected("fake updater did not start: " + ready.value_or(ready.error()));
    return std::move(*peer);
  }
};

}  // namespace mossgate::hostupdate
