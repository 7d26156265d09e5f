#include "pkg/termhost/keeper/keep_unix.h"

#include "pkg/base/byteorder.h"
#include "pkg/base/files.h"
#include "pkg/termhost/proto/audit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace mossgate::termhost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxFdsPerRead = 16;

std::string sysText(std::string_view op, int err) {
  std::string s(op);
  s += ": ";
  s += std::strerror(err);
  return s;
}

// Milliseconds left until deadline for poll, at least 0; -1 without a deadline.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace

keepConn::keepConn(OwnedFd sock) : fd_(std::move(sock)) {}

keepConn::~keepConn() { closeFds(); }

void keepConn::close() {
  std::call_once(closeOnce_, [this] {
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
  });
}

void keepConn::closeFds() {
  std::lock_guard lk(fdMu_);
  fds_.clear();
}

std::expected<void, std::string> keepConn::send(int fd, keepMsg msg) {
  msg.NFD = fd >= 0 ? 1 : 0;
  auto frame = keepEncode(msg);
  if (!frame) return std::unexpected(frame.error());

  std::lock_guard lk(writeMu_);
  const auto deadline = Clock::now() + writeTimeout_;
  std::size_t sent = 0;
  bool fdSent = fd < 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  while (sent < frame->size()) {
    iovec iov{frame->data() + sent, frame->size() - sent};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!fdSent) {
      std::memset(control, 0, sizeof control);
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n = ::sendmsg(fd_.get(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      fdSent = true;  // the descriptor went with the first part
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int t = pollTimeout(deadline);
      if (t == 0) return std::unexpected(std::string("write: i/o timeout"));
      pollfd p{fd_.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, t);
      if (r < 0 && errno != EINTR) return std::unexpected(sysText("poll", errno));
      continue;
    }
    return std::unexpected(sysText("write", n < 0 ? errno : EPIPE));
  }
  return {};
}

std::expected<keepRecv, std::string> keepConn::recv(std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto p = keepParse(base::ByteView(buf_).subspan(off_));
    if (!p) return std::unexpected(p.error());
    if (p->complete) {
      off_ += p->used;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      keepRecv out;
      out.msg = std::move(p->msg);
      if (out.msg.NFD == 1) {
        std::lock_guard lk(fdMu_);
        if (fds_.empty()) return std::unexpected(std::string(kKeepBadFrame));
        out.fd = std::move(fds_.front());
        fds_.pop_front();
      }
      return out;
    }
    auto r = readOnce(deadline);
    if (!r) return std::unexpected(r.error());
  }
}

std::expected<void, std::string> keepConn::readOnce(std::optional<Clock::time_point> deadline) {
  // Keep the unparsed bytes at the front so that the buffer does not grow without end.
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  for (;;) {
    if (deadline) {
      int t = pollTimeout(deadline);
      if (t == 0) return std::unexpected(std::string("read: i/o timeout"));
      pollfd p{fd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, t);
      if (r < 0 && errno != EINTR) return std::unexpected(sysText("poll", errno));
      if (r <= 0) continue;
    }
    std::size_t old = buf_.size();
    // A frame whose length is known gets its room at once rather than by doubling.
    if (old - off_ >= 4) {
      const std::uint8_t* h = buf_.data() + off_;
      const std::size_t want = off_ + 4 + std::size_t{base::getBE32(h)};
      if (want > buf_.capacity() && want <= off_ + 4 + kKeepMaxFrame)
        buf_.reserve(want + kReadChunk);
    }
    buf_.resize(old + kReadChunk);
    iovec iov{buf_.data() + old, kReadChunk};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &mh, MSG_CMSG_CLOEXEC);
    int err = errno;
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (err == EINTR) continue;
      return std::unexpected(sysText("read", err));
    }
    bool gotFds = false;
    {
      std::lock_guard lk(fdMu_);
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
          fds_.emplace_back(f);
          gotFds = true;
        }
      }
    }
    if (mh.msg_flags & MSG_CTRUNC) return std::unexpected(std::string(kKeepBadFrame));
    if (n == 0 && !gotFds) return std::unexpected(std::string("EOF"));
    return {};
  }
}

std::expected<uid_t, std::string> keepPeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
    return std::unexpected(sysText("getsockopt SO_PEERCRED", errno));
  return cred.uid;
}

std::expected<std::unique_ptr<keepConn>, std::string> keepDial(const std::string& dir) {
  const std::string path = KeepSocketPath(dir);
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(what + ": " + std::strerror(EINVAL));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  OwnedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(sysText(what, errno));
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(base::fileErrorText("dial unix", path + ": connect", errno));
  return std::make_unique<keepConn>(std::move(s));
}

std::expected<OwnedFd, std::string> keepOpenLog(const std::string& dir) {
  const std::string path = KeepLogPath(dir);
  OwnedFd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return std::unexpected(base::fileErrorText("open", path, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kKeepLogCap &&
      ::ftruncate(f.get(), 0) < 0)
    return std::unexpected(base::fileErrorText("truncate", path, errno));
  return f;
}

std::expected<keepMsg, std::string> PeekKeeper(const KeepOptions& opts) {
  auto c = keepDial(opts.Dir);
  if (!c) return std::unexpected(c.error());
  auto& conn = **c;
  if (!opts.PeerOK) return std::unexpected(std::string("keeper: no peer check"));
  if (auto ok = opts.PeerOK(conn.fd()); !ok)
    return std::unexpected("keeper: peer refused: " + ok.error());
  std::expected<keepMsg, std::string> out;
  keepMsg hello;
  hello.T = "hello";
  hello.Proto = kKeepProto;
  hello.Version = opts.Version;
  hello.Peek = true;
  if (auto s = conn.send(-1, hello); !s) {
    out = std::unexpected(s.error());
  } else {
    auto r = conn.recv(Clock::now() + std::chrono::seconds(15));
    if (!r) {
      out = std::unexpected(std::string(r.error().ends_with("i/o timeout") ? "keeper: no answer"
                                                                          : "keeper: connection lost"));
    } else if (r->msg.T == "err") {
      out = std::unexpected("keeper: " + r->msg.Err);
    } else {
      out = std::move(r->msg);
    }
  }
  conn.close();
  conn.closeFds();
  if (opts.Logf) opts.Logf(AuditLine("keeper_link_lost").str());
  return out;
}

}  // namespace mossgate::termhost
