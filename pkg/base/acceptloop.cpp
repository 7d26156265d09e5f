#include "pkg/base/acceptloop.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace mossgate::base {

bool acceptRetryable(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EPROTO ||
         err == EPERM;
}

int acceptLoop(int listener, int stopFd, const std::function<void(OwnedFd conn)>& onConn,
               const std::function<void(int err, bool first)>& onRetry) {
  using namespace std::chrono_literals;
  auto backoff = 0ms;
  for (;;) {
    // A negative descriptor is ignored by poll: without a stop descriptor the back-off
    // is a plain sleep.
    pollfd p[2] = {{stopFd, POLLIN, 0}, {listener, POLLIN, 0}};
    const bool waiting = backoff.count() > 0;
    const int r = ::poll(p, waiting ? 1 : 2, waiting ? static_cast<int>(backoff.count()) : -1);
    if (r < 0 && errno != EINTR) return errno;
    if (stopFd >= 0 && p[0].revents) return 0;
    if (r <= 0 && !waiting) continue;
    if (!waiting && (p[1].revents & POLLNVAL)) return EBADF;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        backoff = 0ms;
        continue;
      }
      if (!acceptRetryable(err)) return err;
      if (onRetry) onRetry(err, backoff == 0ms);
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      continue;
    }
    backoff = 0ms;
    onConn(OwnedFd(fd));
  }
}

}  // namespace mossgate::base
