// Test helpers that run one script of the Node harness (test/harness) as a real peer.
//
// LinePeer runs a program with pipes on its standard input and output and exchanges
// lines with it, each read bounded by a deadline; NodePeer is one harness script run so;
// runNode runs a script to completion and
// returns its output. Node is found on PATH; the harness's node_modules must exist
// (scripts/setup.sh installs them). Not thread-safe; one test drives one peer.
#pragma once

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/json.h"
#include "test/support/harness.h"

extern char** environ;

namespace mossgate::testsupport {

// A child process with pipes on its standard input and output, exchanging lines with it;
// every read is bounded by a deadline. Closing its input ends it; the destructor waits a
// little, then kills and reaps it. Errors name the program ("<name> exited").
class LinePeer {
 public:
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // Starts argv (argv[0] looked up on PATH); name is used in error texts.
  static std::expected<std::unique_ptr<LinePeer>, std::string> spawn(std::vector<std::string> argv,
                                                                    const std::string& name) {
    auto fds = launch(std::move(argv));
    if (!fds) return std::unexpected(fds.error());
    return std::unique_ptr<LinePeer>(new LinePeer(fds->pid, fds->in, fds->out, name));
  }

  virtual ~LinePeer() {
    if (in_ >= 0) ::close(in_);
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
    if (out_ >= 0) ::close(out_);
  }

  // Writes one line (a newline is added) and reads the next output line.
  std::expected<std::string, std::string> call(
      const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (auto w = writeLine(line); !w) return std::unexpected(w.error());
    return readLine(timeout);
  }

  // Writes one line (a newline is added) without waiting for output.
  std::expected<void, std::string> writeLine(const std::string& line) {
    std::string data = line + "\n";
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("write to " + name_ + " failed");
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::expected<std::string, std::string> readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected("timed out waiting for " + name_);
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(name_ + " exited");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }

 protected:
  struct Launched {
    pid_t pid;
    int in, out;  // the child's standard input (to write) and output (to read)
  };
  static std::expected<Launched, std::string> launch(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return std::unexpected(std::string("pipe failed"));
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::unexpected("cannot start " + argv[0] + " (is it on PATH?)");
    }
    return Launched{pid, in[1], out[0]};
  }
  LinePeer(pid_t pid, int in, int out, std::string name) : pid_(pid), in_(in), out_(out), name_(std::move(name)) {}

 private:
  pid_t pid_;
  int in_;
  int out_;
  std::string name_;
  std::string buf_;
};

// One script of the Node harness as a peer.
class NodePeer : public LinePeer {
 public:
  // Starts `node <harness>/<script> args...`.
  static std::expected<std::unique_ptr<NodePeer>, std::string> start(
      const std::string& script, const std::vector<std::string>& args = {}) {
    const std::filesystem::path dir = harnessDir();
    if (!std::filesystem::exists(dir / "node_modules")) {
      return std::unexpected("the Node harness is not installed: run `npm ci` in " + dir.string() +
                             " (scripts/setup.sh does it)");
    }
    std::vector<std::string> argv = {"node", (dir / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto fds = launch(std::move(argv));
    if (!fds) return std::unexpected(fds.error());
    return std::unique_ptr<NodePeer>(new NodePeer(fds->pid, fds->in, fds->out));
  }

 private:
  NodePeer(pid_t pid, int in, int out) : LinePeer(pid, in, out, "node") {}
};

// Runs `node <harness>/<script> args...` and returns everything it wrote to standard
// output by the time that output closed (callers check that the output is complete).
inline std::expected<std::string, std::string> runNode(
    const std::string& script, const std::vector<std::string>& args = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto peer = NodePeer::start(script, args);
  if (!peer) return std::unexpected(peer.error());
  std::string all;
  for (;;) {
    auto line = (*peer)->readLine(timeout);
    if (!line) {
      if (line.error() == "node exited") return all;
      return std::unexpected(line.error());
    }
    all += *line;
    all += '\n';
  }
}

// One request (a JSON object with "op") to the controller peer, controller_cli.js
// started with "--serve": its reply object. The error says what went wrong:
// "controller: <transport error>", "controller reply: <line>" for a reply that is not an
// object, and, when wantOK, "controller: <line> for <request>" for a reply without
// "ok": true.
inline std::expected<base::Json, std::string> controllerCall(NodePeer& peer, const base::Json& req,
                                                             std::chrono::milliseconds timeout,
                                                             bool wantOK = true) {
  auto line = peer.call(base::marshalJSON(req), timeout);
  if (!line) return std::unexpected("controller: " + line.error());
  auto j = base::parseJSON(*line);
  if (!j || !j->is_object()) return std::unexpected("controller reply: " + *line);
  if (wantOK && !j->value("ok", false))
    return std::unexpected("controller: " + *line + " for " + base::marshalJSON(req));
  return *j;
}

// The scripted screen agent, agent_peer.js, dialling the agent socket at path. Every
// output line is an event object; cmd waits for its command's "ack" and keeps the events
// that arrive meanwhile for next (in order).
class AgentPeer {
 public:
  static std::expected<std::unique_ptr<AgentPeer>, std::string> dial(const std::string& path) {
    auto peer = NodePeer::start("agent_peer.js", {path});
    if (!peer) return std::unexpected(peer.error());
    return std::unique_ptr<AgentPeer>(new AgentPeer(std::move(*peer)));
  }

  // Sends one command object; its error is the transport's, or the ack's "err".
  std::expected<void, std::string> cmd(const base::Json& c,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (auto w = node_->writeLine(base::marshalJSON(c)); !w) return w;
    for (;;) {
      auto ev = read(timeout);
      if (!ev) return std::unexpected(ev.error());
      if (ev->value("ev", std::string()) == "ack") {
        if (ev->contains("err")) return std::unexpected(ev->value("err", std::string()));
        return {};
      }
      kept_.push_back(std::move(*ev));
    }
  }

  // The next event (kept ones first).
  std::expected<base::Json, std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!kept_.empty()) {
      base::Json j = std::move(kept_.front());
      kept_.erase(kept_.begin());
      return j;
    }
    return read(timeout);
  }

  // The next event whose "ev" is ev, skipping others; for "msg" the message itself.
  std::expected<base::Json, std::string> nextOf(const std::string& ev,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (;;) {
      auto e = next(timeout);
      if (!e) return e;
      if (e->value("ev", std::string()) == ev) return ev == "msg" ? (*e)["msg"] : *e;
    }
  }

  NodePeer& node() { return *node_; }

 private:
  explicit AgentPeer(std::unique_ptr<NodePeer> node) : node_(std::move(node)) {}

  std::expected<base::Json, std::string> read(std::chrono::milliseconds timeout) {
    auto line = node_->readLine(timeout);
    if (!line) return std::unexpected(line.error());
    auto j = base::parseJSON(*line);
    if (!j || !j->is_object()) return std::unexpected("agent peer: " + *line);
    return *j;
  }

  std::unique_ptr<NodePeer> node_;
  std::vector<base::Json> kept_;
};

}  // namespace mossgate::testsupport
