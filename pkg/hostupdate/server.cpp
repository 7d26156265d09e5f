#include "pkg/hostupdate/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/timefmt.h"

namespace mossgate::hostupdate {

namespace {

using namespace std::chrono_literals;

std::string sysText(std::string_view op, int err) {
  return std::string(op) + ": " + std::strerror(err);
}

// Waits until fd is ready for events, the context ends or its deadline passes. Waits in
// slices of 100 ms so that a cancellation is seen without a deadline.
std::expected<void, std::string> waitReady(const base::ContextPtr& ctx, int fd, short events) {
  for (;;) {
    if (ctx->done()) return std::unexpected(ctx->err());
    int ms = 100;
    if (auto dl = ctx->deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 100));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return std::unexpected(sysText("poll", errno));
    if (r > 0) return {};
  }
}

std::expected<base::OwnedFd, std::string> dial(const base::ContextPtr& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return std::unexpected("dial unix " + path + ": invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(sysText("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return std::unexpected(base::fileErrorText("dial unix", path, errno));
    if (auto w = waitReady(ctx, fd.get(), POLLOUT); !w) return std::unexpected("dial unix " + path + ": " + w.error());
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return std::unexpected(base::fileErrorText("dial unix", path, soErr));
  }
  return fd;
}

std::expected<void, std::string> writeAll(const base::ContextPtr& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto w = waitReady(ctx, fd, POLLOUT); !w) return w;
      continue;
    }
    return std::unexpected(sysText("write", errno));
  }
  return {};
}

// One line of at most kMaxReplyLine bytes before its line feed.
std::expected<std::string, std::string> readLine(const base::ContextPtr& ctx, int fd) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      std::string_view got(chunk, static_cast<std::size_t>(n));
      if (auto nl = got.find('\n'); nl != std::string_view::npos) {
        buf.append(got.substr(0, nl));
        if (buf.size() > kMaxReplyLine) return std::unexpected(std::string("too long"));
        return buf;
      }
      buf.append(got);
      if (buf.size() > kMaxReplyLine) return std::unexpected(std::string("too long"));
      continue;
    }
    if (n == 0) return std::unexpected(std::string("EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto w = waitReady(ctx, fd, POLLIN); !w) return std::unexpected(w.error());
      continue;
    }
    return std::unexpected(sysText("read", errno));
  }
}

}  // namespace

base::Json wireReq::toJSON() const {
  base::Json o = base::Json::object();
  o["op"] = op;
  base::putNonEmpty(o, "pkg", pkg);
  base::putNonEmpty(o, "manifest", manifest);
  base::putNonEmpty(o, "sig", sig);
  base::putNonEmpty(o, "rollback_pkg", rollback_pkg);
  return o;
}

base::Json State::toJSON() const {
  base::Json o = base::Json::object();
  o["state"] = state;
  base::putNonEmpty(o, "version", version);
  base::putNonEmpty(o, "error", error);
  base::putNonEmpty(o, "current_version", current_version);
  base::putNonEmpty(o, "current_sha256", current_sha256);
  base::putNonEmpty(o, "previous_version", previous_version);
  base::putNonEmpty(o, "previous_sha256", previous_sha256);
  base::putNonEmpty(o, "highest_version", highest_version);
  base::putNonEmpty(o, "bad_version", bad_version);
  base::putNonZero(o, "highest_seq", highest_seq);
  base::putNonEmpty(o, "prior", prior);
  base::putNonEmpty(o, "pending_sha256", pending_sha256);
  base::putNonZero(o, "pending_seq", pending_seq);
  base::putNonEmpty(o, "updated", updated);
  return o;
}

base::Json Reply::toJSON() const {
  base::Json o = base::Json::object();
  o["ok"] = ok;
  base::putNonEmpty(o, "error", error);
  base::putNonEmpty(o, "state", state);
  base::putNonEmpty(o, "version", version);
  if (detail) o["detail"] = detail->toJSON();
  return o;
}

std::expected<Reply, std::string> parseReply(std::string_view line) {
  auto j = base::parseJSON(line);
  if (!j) return std::unexpected(j.error());
  Reply r;
  base::ObjectReader rd(*j);
  rd.get("ok", r.ok).get("error", r.error).get("state", r.state).get("version", r.version);
  std::optional<base::Json> detail;
  rd.get("detail", detail);
  if (!rd.ok()) return std::unexpected(rd.error());
  if (detail) {
    State s;
    base::ObjectReader d(*detail);
    d.get("state", s.state)
        .get("version", s.version)
        .get("error", s.error)
        .get("current_version", s.current_version)
        .get("current_sha256", s.current_sha256)
        .get("previous_version", s.previous_version)
        .get("previous_sha256", s.previous_sha256)
        .get("highest_version", s.highest_version)
        .get("bad_version", s.bad_version)
        .get("highest_seq", s.highest_seq)
        .get("prior", s.prior)
        .get("pending_sha256", s.pending_sha256)
        .get("pending_seq", s.pending_seq)
        .get("updated", s.updated);
    if (!d.ok()) return std::unexpected(d.error());
    // "updated" is a time: a text that is not one is a decoding error, as for any time.
    if (!s.updated.empty()) {
      if (auto t = base::parseRFC3339(s.updated); !t) return std::unexpected(t.error());
    }
    r.detail = std::move(s);
  }
  return r;
}

std::expected<Reply, std::string> Ask(const base::ContextPtr& ctx, const std::string& path, const wireReq& req,
                                      const PeerCheck& peerCheck) {
  const base::ContextPtr c = ctx ? ctx : base::Context::background();
  auto fd = dial(c, path);
  if (!fd) return std::unexpected(fd.error());
  if (peerCheck) {
    auto uid = peerCheck(fd->get());
    if (!uid || *uid != 0) return std::unexpected(std::string(kErrNotRoot));
  }
  std::string line = base::marshalJSON(req.toJSON());
  line += '\n';
  if (auto w = writeAll(c, fd->get(), line); !w) return std::unexpected(w.error());
  auto reply = readLine(c, fd->get());
  if (!reply) return std::unexpected(reply.error());
  return parseReply(*reply);
}

}  // namespace mossgate::hostupdate
