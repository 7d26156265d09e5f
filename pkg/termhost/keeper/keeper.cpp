#include "pkg/termhost/keeper/keeper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/taskgroup.h"
#include "pkg/termhost/keeper/keep_unix.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/pty/shell_unix.h"

namespace mossgate::termhost {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<std::int64_t> firstMessageWaitMs{10000};
constexpr auto kDrainLimit = 60s;
constexpr std::size_t kDrainChunk = 32768;

// One held shell. Every field is guarded by the keeper's lock.
struct keepEntry {
  std::uint64_t kid = 0;
  std::string name;
  std::uint16_t cols = 0, rows = 0;
  int pid = 0;
  std::shared_ptr<PtyMaster> master;  // open while the entry is in the table
  bool exited = false;
  int code = 0;
  base::Bytes state;
  bool draining = false;
};

using ConnPtr = std::shared_ptr<keepConn>;

class keeper {
 public:
  explicit keeper(KeeperOptions o) : opts_(std::move(o)) {}
  keeper(const keeper&) = delete;
  keeper& operator=(const keeper&) = delete;

  std::expected<void, std::string> run();

 private:
  // ---- tasks ----
  // Background work (client connections, shell waits, drains) runs on tasks_.
  void go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }
  // Sleeps up to d; true when the keeper is stopping.
  bool stopWait(std::chrono::milliseconds d) const;

  void acceptLoop();
  void serveConn(const ConnPtr& c);
  bool handle(const ConnPtr& c, const keepMsg& m);
  bool answer(const ConnPtr& c, keepMsg m, int fd = -1);
  keepMsg hello();
  bool spawn(const ConnPtr& c, const keepMsg& m);
  bool list(const ConnPtr& c);
  void wait(std::shared_ptr<keepEntry> e);
  void tick();
  void killAllLocked();
  void drainTerminal(OwnedFd fd);
  void finish();
  void logf(const std::string& line) const {
    if (opts_.Logf) opts_.Logf(line);
  }

  KeeperOptions opts_;

  // Guards table_, nextKid_, reserved_, host_, lastHost_ and orphaned_.
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<keepEntry>> table_;
  std::uint64_t nextKid_ = 1;
  std::size_t reserved_ = 0;  // spawns admitted but not yet in the table
  ConnPtr host_;
  Clock::time_point lastHost_;
  bool orphaned_ = false;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  std::atomic<bool> stopping_{false};
  OwnedFd stopFd_;  // eventfd, readable once the keeper stops
  OwnedFd listener_;

  std::mutex connsMu_;
  std::set<ConnPtr> conns_;

  base::TaskGroup tasks_;
};

bool keeper::stopWait(std::chrono::milliseconds d) const {
  if (stopping_.load()) return true;
  pollfd p{stopFd_.get(), POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(d.count()));
  return stopping_.load();
}

void keeper::finish() {
  std::lock_guard lk(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

keepMsg keeper::hello() {
  keepMsg m;
  m.T = "hello";
  m.Proto = kKeepProto;
  m.Version = opts_.Version;
  {
    std::lock_guard lk(mu_);
    m.Entries = static_cast<int>(table_.size());
  }
  m.Pid = static_cast<int>(::getpid());
  return m;
}

bool keeper::answer(const ConnPtr& c, keepMsg m, int fd) {
  return c->send(fd, std::move(m)).has_value();
}

keepMsg errMsg(std::string text) {
  keepMsg m;
  m.T = "err";
  m.Err = std::move(text);
  return m;
}

keepMsg okMsg() {
  keepMsg m;
  m.T = "ok";
  return m;
}

void keeper::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (stopping_.load()) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        if (stopWait(100ms)) return;
        continue;
      }
      return;
    }
    auto c = std::make_shared<keepConn>(OwnedFd(fd));
    {
      std::lock_guard lk(connsMu_);
      conns_.insert(c);
    }
    go([this, c] {
      serveConn(c);
      std::lock_guard lk(connsMu_);
      conns_.erase(c);
    });
  }
}

void keeper::serveConn(const ConnPtr& c) {
  if (auto ok = opts_.PeerOK(c->fd()); !ok) {
    logf(AuditLine("keeper_peer_refused").quoted("err", ok.error(), kKeepErrQuoteLimit).str());
    c->close();
    return;
  }
  auto first = c->recv(Clock::now() + std::chrono::milliseconds(firstMessageWaitMs.load()));
  if (!first || first->msg.T != "hello") {
    c->close();
    c->closeFds();
    return;
  }
  first->fd.reset();
  if (first->msg.Peek) {
    (void)answer(c, hello());
    c->close();
    c->closeFds();
    return;
  }

  ConnPtr prev;
  {
    std::lock_guard lk(mu_);
    prev = std::exchange(host_, c);
    orphaned_ = false;
    lastHost_ = Clock::now();
  }
  if (prev) {
    logf(AuditLine("keeper_host_replaced").str());
    prev->close();
  }
  logf(AuditLine("keeper_host_connected").str());

  if (answer(c, hello())) {
    for (;;) {
      auto r = c->recv();
      if (!r) break;
      r->fd.reset();  // the keeper takes no descriptors from a host
      c->closeFds();
      if (!handle(c, r->msg)) break;
    }
  }

  c->close();
  c->closeFds();
  std::lock_guard lk(mu_);
  if (host_ != c) return;
  host_.reset();
  lastHost_ = Clock::now();
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second->exited) {
      (void)it->second->master->Close();
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  logf(AuditLine("keeper_host_disconnected").num("shells", table_.size()).str());
}

bool keeper::handle(const ConnPtr& c, const keepMsg& m) {
  if (m.T == "hello") return answer(c, hello());
  if (m.T == "spawn") return spawn(c, m);
  if (m.T == "list") return list(c);
  if (m.T == "put") {
    if (m.State.size() > kKeepMaxState) return answer(c, errMsg("state too large"));
    bool found = false;
    {
      std::lock_guard lk(mu_);
      auto it = table_.find(m.Kid);
      if (it != table_.end()) {
        it->second->state = m.State;
        found = true;
      }
    }
    return answer(c, found ? okMsg() : errMsg("no such shell"));
  }
  if (m.T == "forget") {
    {
      std::lock_guard lk(mu_);
      auto it = table_.find(m.Kid);
      if (it != table_.end()) {
        (void)it->second->master->Close();
        table_.erase(it);
      }
    }
    return answer(c, okMsg());
  }
  if (m.T == "killall") {
    {
      std::lock_guard lk(mu_);
      logf(AuditLine("keeper_killall").num("count", table_.size()).str());
      killAllLocked();
    }
    return answer(c, okMsg());
  }
  if (m.T == "quit") {
    bool busy;
    {
      std::lock_guard lk(mu_);
      busy = !table_.empty() || reserved_ > 0;
    }
    if (busy) return answer(c, errMsg("busy"));
    (void)answer(c, okMsg());
    logf(AuditLine("keeper_quit").str());
    finish();
    return false;
  }
  return answer(c, errMsg("unknown request"));
}

bool keeper::spawn(const ConnPtr& c, const keepMsg& m) {
  if (auto word = keepSpawnOK(m); !word.empty()) return answer(c, errMsg("bad spawn: " + word));
  {
    std::lock_guard lk(mu_);
    if (table_.size() + reserved_ >= kKeepMaxShells) return answer(c, errMsg("too many shells"));
    ++reserved_;
  }
  ShellSpec launch{m.Argv, m.Dir, m.Env};
  auto child = startOnPty(launch, m.Cols, m.Rows);
  if (!child) {
    {
      std::lock_guard lk(mu_);
      --reserved_;
    }
    std::string text = child.error();
    if (text.size() > 80) text.resize(80);
    return answer(c, errMsg("spawn: " + text));
  }
  auto e = std::make_shared<keepEntry>();
  e->name = m.Name;
  e->cols = m.Cols;
  e->rows = m.Rows;
  e->pid = child->pid;
  e->master = std::shared_ptr<PtyMaster>(std::move(child->master));
  auto dup = e->master->Dup();
  {
    std::lock_guard lk(mu_);
    --reserved_;
    e->kid = nextKid_++;
    table_[e->kid] = e;
  }
  logf(AuditLine("keeper_spawn").num("kid", e->kid).num("pid", e->pid).word("name", e->name).str());
  go([this, e] { wait(e); });
  if (!dup) return false;  // the master is held; the host learns nothing and reconnects
  OwnedFd d(*dup);
  keepMsg out;
  out.T = "spawned";
  out.Kid = e->kid;
  out.Pid = e->pid;
  return answer(c, std::move(out), d.get());
}

bool keeper::list(const ConnPtr& c) {
  std::vector<std::shared_ptr<keepEntry>> es;
  {
    std::lock_guard lk(mu_);
    for (auto& [kid, e] : table_) es.push_back(e);
  }
  for (auto& e : es) {
    keepMsg m;
    OwnedFd d;
    {
      std::lock_guard lk(mu_);
      auto it = table_.find(e->kid);
      if (it == table_.end() || it->second != e) continue;  // forgotten or reaped meanwhile
      auto dup = e->master->Dup();
      if (!dup) return false;
      d = OwnedFd(*dup);
      m.T = "entry";
      m.Kid = e->kid;
      m.Pid = e->pid;
      m.Name = e->name;
      m.Cols = e->cols;
      m.Rows = e->rows;
      m.Exited = e->exited;
      m.Code = e->code;
      m.State = e->state;
    }
    if (!answer(c, std::move(m), d.get())) return false;
  }
  keepMsg end;
  end.T = "end";
  return answer(c, std::move(end));
}

void keeper::wait(std::shared_ptr<keepEntry> e) {
  const pid_t pid = e->pid;
  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (pidfd.valid()) {
      pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (stopping_.load()) return;
      if (r < 0 && errno != EINTR) pidfd.reset();
      if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    } else {
      siginfo_t si{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && si.si_pid == 0) {
        if (stopWait(50ms)) return;
        continue;
      }
    }
    break;
  }

  // The shell is a zombie now: reap it under the lock, so that a kill never starts on a
  // pid that is no longer this shell's.
  int code;
  ConnPtr h;
  {
    std::lock_guard lk(mu_);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    code = r == pid ? waitCode(st) : waitCode(std::unexpected(std::error_code(errno, std::generic_category())));
    e->exited = true;
    e->code = code;
    h = host_;
    if (!h) {
      auto it = table_.find(e->kid);
      if (it != table_.end() && it->second == e) {
        (void)e->master->Close();
        table_.erase(it);
      }
    }
  }
  logf(AuditLine("keeper_exit_shell").num("kid", e->kid).num("code", code).str());
  if (h) {
    keepMsg m;
    m.T = "exit";
    m.Kid = e->kid;
    m.Code = code;
    (void)h->send(-1, std::move(m));
  }
}

void keeper::killAllLocked() {
  for (auto& [kid, e] : table_) {
    if (!e->exited) {
      int pid = e->pid;
      go([pid] { killSessionOf(pid); });
    }
    if (!e->draining) {
      auto dup = e->master->Dup();
      if (!dup) continue;
      e->draining = true;
      auto fd = std::make_shared<OwnedFd>(*dup);
      go([this, fd] { drainTerminal(std::move(*fd)); });
    }
  }
}

void keeper::drainTerminal(OwnedFd fd) {
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  const auto until = Clock::now() + kDrainLimit;
  std::vector<char> buf(kDrainChunk);
  while (Clock::now() < until && !stopping_.load()) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (stopWait(50ms)) return;
  }
}

void keeper::tick() {
  std::lock_guard lk(mu_);
  if (host_) return;
  auto idle = Clock::now() - lastHost_;
  std::size_t n = table_.size() + reserved_;
  if (n == 0 && (idle >= opts_.IdleExit || orphaned_)) {
    finish();
    return;
  }
  if (n > 0 && idle >= opts_.OrphanAfter && !orphaned_) {
    orphaned_ = true;
    logf(AuditLine("keeper_orphans_ended")
             .num("count", table_.size())
             .num("no_host_s", std::chrono::duration_cast<std::chrono::seconds>(idle).count())
             .str());
    killAllLocked();
  }
}

std::expected<void, std::string> keeper::run() {
  // The lock file: one keeper per directory.
  const std::string lockPath = KeepLockPath(opts_.Dir);
  OwnedFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lockFd.valid()) return std::unexpected(base::fileErrorText("open", lockPath, errno));
  if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(kKeeperAnotherRuns));
    return std::unexpected(base::fileErrorText("flock", lockPath, errno));
  }

  // The socket, private to this user from its birth.
  const std::string sockPath = KeepSocketPath(opts_.Dir);
  const std::string what = "listen unix " + sockPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sockPath.size() >= sizeof addr.sun_path)
    return std::unexpected(what + ": bind: " + std::strerror(EINVAL));
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  (void)::unlink(sockPath.c_str());
  listener_ = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid()) return std::unexpected(what + ": socket: " + std::strerror(errno));
  mode_t old = ::umask(077);
  int rc = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(old);
  if (rc < 0) return std::unexpected(what + ": bind: " + std::strerror(bindErr));
  if (::listen(listener_.get(), 16) < 0 || ::chmod(sockPath.c_str(), 0600) < 0) {
    int e = errno;
    (void)::unlink(sockPath.c_str());
    return std::unexpected(what + ": " + std::strerror(e));
  }
  stopFd_ = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd_.valid()) {
    (void)::unlink(sockPath.c_str());
    return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  }

  {
    std::lock_guard lk(mu_);
    lastHost_ = Clock::now();
  }
  logf(AuditLine("keeper_start").num("pid", ::getpid()).word("version", opts_.Version).str());

  std::thread acceptor([this] { acceptLoop(); });
  {
    std::unique_lock lk(doneMu_);
    for (;;) {
      if (doneCv_.wait_for(lk, opts_.Tick, [this] { return done_; })) break;
      lk.unlock();
      tick();
      (void)tasks_.Reap();
      lk.lock();
    }
  }

  // Stop: no new connections, every task ends, every master closes.
  stopping_.store(true);
  std::uint64_t one = 1;
  (void)!::write(stopFd_.get(), &one, sizeof one);
  acceptor.join();
  listener_.reset();
  (void)::unlink(sockPath.c_str());
  {
    std::lock_guard lk(mu_);
    for (auto& [kid, e] : table_) (void)e->master->Close();
    table_.clear();
    host_.reset();
  }
  {
    std::lock_guard lk(connsMu_);
    for (auto& c : conns_) c->close();
  }
  tasks_.Wait();
  logf(AuditLine("keeper_exit").str());
  (void)::flock(lockFd.get(), LOCK_UN);
  return {};
}

}  // namespace

void setKeeperFirstMessageWaitForTesting(std::chrono::milliseconds d) {
  firstMessageWaitMs.store(d.count());
}

std::expected<void, std::string> keepDirOK(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) < 0) return std::unexpected(base::fileErrorText("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected("keeper: " + dir + " must be this user's directory with mode 0700");
  return {};
}

std::expected<void, std::string> RunKeeper(KeeperOptions opts) {
  if (opts.OrphanAfter <= std::chrono::nanoseconds::zero()) opts.OrphanAfter = 1h;
  if (opts.IdleExit <= std::chrono::nanoseconds::zero()) opts.IdleExit = 60s;
  if (opts.Tick <= std::chrono::nanoseconds::zero()) opts.Tick = 5s;
  if (!opts.PeerOK) return std::unexpected(std::string("keeper: no peer check"));
  if (::geteuid() == 0) return std::unexpected(std::string("keeper: refuses to run as root"));
  if (auto ok = keepDirOK(opts.Dir); !ok) return ok;
  keeper k(std::move(opts));
  return k.run();
}

}  // namespace mossgate::termhost
