#include "pkg/attnbase/sockio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "pkg/base/fd.h"
#include "pkg/base/strings.h"

namespace mossgate::attnbase {

namespace {

// Waits for events on fd until the deadline: 1 ready, 0 timed out, -1 error (errno).
int waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) return 1;
  }
}

std::string sysText(std::string_view op, int err) {
  std::string t = ::strerror(err);
  if (!t.empty()) t[0] = base::asciiLower(t[0]);
  return std::string(op) + ": " + t;
}

}  // namespace

std::expected<std::string, std::string> readLine(int fd, std::size_t maxLine, Deadline deadline) {
  std::string buf;
  const std::size_t cap = maxLine + 1;
  buf.reserve(std::min<std::size_t>(cap, 4096));
  char chunk[8192];
  for (;;) {
    int w = waitFor(fd, POLLIN, deadline);
    if (w == 0) return std::unexpected(std::string("timeout"));
    if (w < 0) return std::unexpected(sysText("poll", errno));
    const std::size_t want = std::min(sizeof chunk, cap - buf.size());
    ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(sysText("read", errno));
    }
    if (n == 0) return std::unexpected(std::string("EOF"));
    const std::size_t old = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n', old); nl != std::string::npos) {
      buf.resize(nl);
      return buf;
    }
    if (buf.size() >= cap) return std::unexpected(std::string("line too long"));
  }
}

std::expected<void, std::string> writeAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int w = waitFor(fd, POLLOUT, deadline);
        if (w == 0) return std::unexpected(std::string("timeout"));
        if (w < 0) return std::unexpected(sysText("poll", errno));
        continue;
      }
      return std::unexpected(sysText("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<int, std::string> dialUnix(const std::string& path, Deadline deadline) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(what + ": path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(sysText(what, errno));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // A full backlog makes a non-blocking unix connect fail with EAGAIN: try again
    // until the deadline.
    if (errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(what + ": timeout");
      ::usleep(5000);
      continue;
    }
    if (errno == EINPROGRESS) {
      int w = waitFor(fd.get(), POLLOUT, deadline);
      if (w == 0) return std::unexpected(what + ": timeout");
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return std::unexpected(sysText(what, err));
      break;
    }
    return std::unexpected(sysText(what, errno));
  }
  return fd.release();
}

}  // namespace mossgate::attnbase
