#include "pkg/termhost/attn/sock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/termhost/keeper/keep_unix.h"

namespace mossgate::termhost {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds to wait for poll until deadline (-1: no deadline), or nullopt when it
// has passed.
std::optional<int> pollWait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

std::string sysError(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Whether a process accepts connections on the unix socket at path.
bool socketServed(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;  // a full backlog is a live listener
}

}  // namespace

AttnLineReader::AttnLineReader(int fd, std::size_t size) : fd_(fd), buf_(size ? size : 1, '\0') {}

void AttnLineReader::setDeadline(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
}

std::string AttnLineReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {  // move the unread bytes to the front
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    auto wait = pollWait(deadline_);
    if (!wait) return std::string(kAttnTimeout);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, *wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (r == 0) continue;  // the deadline is checked again above
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysError("read", errno);
    }
    if (n == 0) return std::string(kAttnEOF);
    end_ += static_cast<std::size_t>(n);
    return "";
  }
}

std::expected<std::string, std::string> readLine(AttnLineReader& r, std::size_t max) {
  std::string line;
  for (;;) {
    const char* start = r.buf_.data() + r.begin_;
    const std::size_t avail = r.end_ - r.begin_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    if (line.size() + take > max) return std::unexpected(std::string(kAttnLineTooLong));
    line.append(start, take);
    r.begin_ += take;
    if (nl) return line;
    std::string err = r.fill();
    if (err.empty()) continue;
    if (err == kAttnTimeout || line.empty()) return std::unexpected(err);
    return line;
  }
}

void writeJSONLine(int fd, const base::Json& value) {
  std::string text = base::marshalJSON(value);
  text.push_back('\n');
  const auto deadline = Clock::now() + kAttnWriteWait;
  std::size_t off = 0;
  while (off < text.size()) {
    auto wait = pollWait(deadline);
    if (!wait) return;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, *wait);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

std::expected<base::OwnedFd, std::string> ListenAttnSocket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(std::string("attn socket path is not a socket"));
    // Only a socket that nobody serves is left over: a running daemon's is not taken
    // from it.
    if (socketServed(path)) return std::unexpected(std::string(kAttnSocketInUse));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(sysError(("remove " + path).c_str(), errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected("listen unix " + path + ": " + std::strerror(EINVAL));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(sysError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("listen unix " + path + ": " + std::strerror(errno));
  if (::listen(fd.get(), 128) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected("listen unix " + path + ": " + std::strerror(err));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(sysError(("chmod " + path).c_str(), err));
  }
  return fd;
}

bool attnPeerAllowed(int fd) {
  auto uid = keepPeerUID(fd);
  return uid && *uid == ::geteuid();
}

}  // namespace mossgate::termhost
