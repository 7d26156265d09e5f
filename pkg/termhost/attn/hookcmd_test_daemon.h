// A stand-in for the daemon's end of the attention socket, for tests of the hook
// command: it accepts connections one at a time, reads each one's event line and hands
// the connection to a serve function that replies as the test wants. Test code only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/termhost/attn/sock.h"

namespace mossgate::termhost::testing {

inline void sendText(int fd, std::string_view s) {
  (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Plays the daemon's side of the attention socket: accepts connections, reads each one's
// event line and hands the connection to serve, which replies as the test wants. The
// lines received are kept in order.
class FakeDaemon {
 public:
  using Serve = std::function<void(int fd, AttnLineReader& r)>;

  FakeDaemon(const std::string& path, Serve serve) : serve_(std::move(serve)) {
    auto l = ListenAttnSocket(path);
    if (!l) throw std::runtime_error(l.error());
    listen_ = std::move(*l);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines after the event line (such as "abandon").
  std::vector<std::string> later() {
    std::lock_guard lk(mu_);
    return later_;
  }
  void noteLater(std::string line) {
    std::lock_guard lk(mu_);
    later_.push_back(std::move(line));
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      base::OwnedFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) continue;
      AttnLineReader r(c.get());
      r.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      auto line = readLine(r, kAttnFirstLineMax);
      {
        std::lock_guard lk(mu_);
        lines_.push_back(line ? *line : "<" + line.error() + ">");
      }
      if (serve_) serve_(c.get(), r);
    }
  }

  Serve serve_;
  base::OwnedFd listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_, later_;
};

void send(int fd, std::string_view s) {
  (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

}  // namespace mossgate::termhost::testing
