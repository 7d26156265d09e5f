#include "pkg/attnbase/keeper.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/attnbase/sockio.h"
#include "pkg/base/acceptloop.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/quote.h"
#include "pkg/hostupdate/peer.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termticket/evm.h"
#include "platform/paths.h"

namespace mossgate::attnbase {

namespace {

std::expected<void, std::string> rootOwnedDir(const struct stat& st) {
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return std::unexpected(std::string(kErrBadDir));
  return {};
}

Reply fail(std::string_view word) {
  Reply r;
  r.Err = std::string(word);
  return r;
}

std::string errnoText(std::string_view op, const std::string& path, int err) {
  return base::fileErrorText(op, path, err);
}

// mkdir -p with mode 0700 for every directory it creates; existing ones are left as
// they are (their check comes after).
std::expected<void, std::string> makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};
  const std::string parent = base::dirOf(dir);
  if (parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errnoText("mkdir", dir, errno));
  return {};
}

}  // namespace

DirCheckFunc DirCheck = rootOwnedDir;

std::string attnBaseSocketPath() { return platform::rootSupportFile("attnbase.sock"); }
std::string attnBaseStoreDir() { return platform::rootSupportFile("attn_base"); }

std::chrono::system_clock::time_point Keeper::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

void Keeper::log(std::string_view line) const {
  if (Logf) Logf(line);
}

std::string Keeper::storePath(uid_t uid) const { return base::joinPath(Dir, std::to_string(uid) + ".json"); }

void Keeper::Handle(int fd, uid_t peer, const std::function<void()>& answered) {
  const Deadline deadline = std::chrono::steady_clock::now() + kExchangeDeadline;
  Reply reply;
  auto line = readLine(fd, kMaxLine, deadline);
  if (!line) reply = fail(kErrBadRequest);
  else reply = Answer(*line, peer);
  if (answered) answered();
  (void)writeAll(fd, encodeReply(reply) + "\n", deadline);
}

Reply Keeper::Answer(std::string_view line, uid_t peer) {
  auto req = parseRequest(line);
  if (!req || req->V != 1) return fail(kErrBadRequest);
  if (req->Op == "get" && !req->Base && req->Sig.empty() && req->Ts == 0) return Get(peer);
  if (req->Op == "set" && req->Base) return Set(peer, req->Sig, req->Ts, *req->Base);
  return fail(kErrBadRequest);
}

std::expected<std::optional<AttnSecSettings>, std::string> Keeper::Load(uid_t uid) {
  auto data = base::readFileErrno(storePath(uid));
  if (!data) {
    if (data.error() == ENOENT) return std::optional<AttnSecSettings>{};
    return std::unexpected(errnoText("open", storePath(uid), data.error()));
  }
  auto j = base::parseJSON(*data);
  if (!j || !j->is_object()) return std::optional<AttnSecSettings>(BaseStrictDefault());
  auto s = attnSecFromJSON(*j);
  if (!s) return std::optional<AttnSecSettings>(BaseStrictDefault());
  return std::optional<AttnSecSettings>(BaseNormal(std::move(*s)));
}

Reply Keeper::Get(uid_t uid) {
  const OwnerInfo o = Owner ? Owner() : OwnerInfo{};
  if (!o.Available || o.UID != uid) return fail(kErrUnavailable);
  auto stored = Load(uid);
  if (!stored) return fail(kErrFailed);
  Reply r;
  r.OK = true;
  r.Base = *stored;
  return r;
}

std::string Keeper::nonceLocked(uid_t uid) {
  const auto t = now();
  if (auto it = nonces_.find(uid); it != nonces_.end() && t - it->second.at <= kNonceTTL) return it->second.v;
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  nonceEntry e{base::LowerHex(base::ByteView(raw, sizeof raw)), t};
  nonces_[uid] = e;
  return e.v;
}

bool Keeper::signatureOK(const OwnerInfo& o, uid_t uid, std::string_view sig, std::int64_t ts,
                         const AttnSecSettings& next, const AttnSecSettings& stored) {
  if (sig.empty() || o.DeviceID.empty()) return false;
  if (!termticket::IsEvmAddress(o.Wallet)) return false;
  const auto t = now();
  auto it = nonces_.find(uid);
  if (it == nonces_.end() || t - it->second.at > kNonceTTL) return false;
  const std::int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::int64_t ttl = kNonceTTL.count();
  if (ts < nowSec - ttl || ts > nowSec + ttl) return false;
  const std::string text = BaseSignText(o.DeviceID, "uid:" + std::to_string(uid), it->second.v, ts, next, stored);
  if (text.empty()) return false;
  return termticket::VerifyPersonalStrict(base::asBytes(text), sig, o.Wallet);
}

Reply Keeper::Set(uid_t uid, std::string_view sig, std::int64_t ts, const AttnSecSettings& base) {
  const OwnerInfo o = Owner ? Owner() : OwnerInfo{};
  if (!o.Available || o.UID != uid) return fail(kErrUnavailable);
  std::lock_guard lock(mu_);
  auto loaded = Load(uid);
  if (!loaded) return fail(kErrFailed);
  const AttnSecSettings stored = loaded->value_or(BaseStrictDefault());
  const AttnSecSettings next = BaseNormal(base);
  if (BaseLooser(next, stored)) {
    if (!signatureOK(o, uid, sig, ts, next, stored)) {
      if (!sig.empty()) log(termhost::AuditLine("attn_base_signature_refused").num("uid", uid).str());
      Reply r = fail(kErrOwnerSignature);
      r.Nonce = nonceLocked(uid);
      if (r.Nonce.empty()) return fail(kErrFailed);
      r.User = "uid:" + std::to_string(uid);
      r.Stored = stored;
      return r;
    }
    nonces_.erase(uid);
    log(termhost::AuditLine("attn_base_loosened").num("uid", uid).word("base", BaseHash(next).substr(0, 12)).str());
  }
  if (!save(uid, next)) return fail(kErrFailed);
  Reply r;
  r.OK = true;
  return r;
}

std::expected<void, std::string> Keeper::save(uid_t uid, const AttnSecSettings& base) {
  if (auto m = makeDirs(Dir); !m) return m;
  // The directory is opened without following links and checked on what was opened;
  // the file is then written relative to that descriptor, so a directory swapped
  // after the check is never written.
  base::OwnedFd dir(::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(std::string(kErrBadDir));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kErrBadDir));
  if (DirCheck) {
    if (auto c = DirCheck(st); !c) return std::unexpected(std::string(kErrBadDir));
  }
  const std::string name = std::to_string(uid) + ".json";
  const std::string tmp = name + ".tmp";
  const std::string text = BaseCanonical(base);
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  {
    base::OwnedFd f(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.valid()) return std::unexpected(errnoText("open", tmp, errno));
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(f.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return std::unexpected(errnoText("write", tmp, err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(f.get()) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return std::unexpected(errnoText("sync", tmp, err));
    }
    if (::close(f.release()) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return std::unexpected(errnoText("close", tmp, err));
    }
  }
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return std::unexpected(errnoText("rename", tmp, err));
  }
  (void)::fsync(dir.get());
  return {};
}

// ---- server ----

struct KeeperServer::shared {
  std::shared_ptr<Keeper> keeper;
  LogFunc log;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uid_t, int> perUser;
  int total = 0;
};

KeeperServer::KeeperServer(std::shared_ptr<shared> s, base::OwnedFd listener, base::OwnedFd wakeR,
                           base::OwnedFd wakeW)
    : s_(std::move(s)), listener_(std::move(listener)), wakeR_(std::move(wakeR)), wakeW_(std::move(wakeW)) {
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

KeeperServer::~KeeperServer() { stop(); }

void KeeperServer::stop() {
  if (acceptor_.joinable()) {
    const char b = 1;
    (void)!::write(wakeW_.get(), &b, 1);
    acceptor_.join();
  }
  listener_.reset();
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->total == 0; });
}

std::unique_ptr<KeeperServer> KeeperServer::start(std::shared_ptr<Keeper> keeper, const std::string& path,
                                                  LogFunc log) {
  auto logLine = [&](const std::string& l) {
    if (log) log(l);
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      const int e = errno;
      logLine(termhost::AuditLine("attnbase_refused").quoted("err", errnoText("lstat", path, e)).str());
      return nullptr;
    }
  } else if (S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());
  } else {
    logLine(termhost::AuditLine("attnbase_refused").word("reason", "path_not_a_socket").str());
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    logLine(termhost::AuditLine("attnbase_listen_failed").quoted("err", "listen unix " + path + ": path too long").str());
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::OwnedFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.valid() || ::bind(l.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l.get(), 64) != 0) {
    const int e = errno;
    logLine(termhost::AuditLine("attnbase_listen_failed").quoted("err", errnoText("listen unix", path, e)).str());
    return nullptr;
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    const int err = errno;
    l.reset();
    logLine(termhost::AuditLine("attnbase_listen_failed").quoted("err", errnoText("chmod", path, err)).str());
    return nullptr;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    logLine(termhost::AuditLine("attnbase_listen_failed").quoted("err", errnoText("pipe", path, e)).str());
    return nullptr;
  }
  auto s = std::make_shared<shared>();
  s->keeper = std::move(keeper);
  s->log = log;
  std::unique_ptr<KeeperServer> srv(
      new KeeperServer(std::move(s), std::move(l), base::OwnedFd(p[0]), base::OwnedFd(p[1])));
  logLine(termhost::AuditLine("attnbase_listening").str());
  return srv;
}

void KeeperServer::acceptLoop() {
  const int err = base::acceptLoop(
      listener_.get(), wakeR_.get(), [this](base::OwnedFd conn) { serveConn(std::move(conn)); },
      [this](int e, bool first) {
        if (first && s_->log)
          s_->log(termhost::AuditLine("attnbase_accept_retry").quoted("err", ::strerror(e)).str());
        retries_.fetch_add(1);
      });
  if (err != 0 && s_->log) s_->log(termhost::AuditLine("attnbase_accept_failed").quoted("err", ::strerror(err)).str());
}

void KeeperServer::serveConn(base::OwnedFd conn) {
  auto uid = hostupdate::PeerUID(conn.get());
  if (!uid || *uid < 1) return;  // closed without a reply
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->perUser.find(*uid);
    if ((it != s_->perUser.end() && it->second >= kMaxPerUser) || s_->total >= kMaxConns) return;
    ++s_->perUser[*uid];
    ++s_->total;
  }
  auto uncount = [](shared& s, uid_t u) {
    std::lock_guard lock(s.mu);
    if (--s.perUser[u] == 0) s.perUser.erase(u);
    --s.total;
    s.cv.notify_all();
  };
  try {
    auto c = std::make_shared<base::OwnedFd>(std::move(conn));
    conns_.Reap();
    // The connection stops counting once its reply is made, before it is sent: a
    // client that got its reply and opens the next connection at once (a load and
    // then a store) must not find its own finished exchange still counted. What is
    // left, one short line into an empty socket within the deadline, holds nothing.
    conns_.Go([s = s_, c, u = *uid, uncount] {
      bool counted = true;
      s->keeper->Handle(c->get(), u, [&] {
        counted = false;
        uncount(*s, u);
      });
      c->reset();
      if (counted) uncount(*s, u);
    });
  } catch (const std::exception&) {
    // No thread could be made (a resource shortage): the connection is closed without
    // a reply, like one over the limits, and the loop goes on.
    uncount(*s_, *uid);
  }
}

std::unique_ptr<KeeperServer> startAttnBaseKeeper(LogFunc log) {
  auto k = std::make_shared<Keeper>();
  k->Dir = attnBaseStoreDir();
  k->Logf = log;
  k->Owner = lookupOwner;
  return KeeperServer::start(std::move(k), attnBaseSocketPath(), std::move(log));
}

}  // namespace mossgate::attnbase
