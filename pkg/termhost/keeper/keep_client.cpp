#include "pkg/termhost/keeper/keep_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "pkg/base/taskgroup.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "platform/subprocess.h"

extern char** environ;

namespace mossgate::termhost {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDialRetry = 50ms;
constexpr auto kStartWait = 5s;
constexpr auto kGoneWait = 3s;
constexpr auto kReplyRoom = 10s;
constexpr auto kPidPoll = 500ms;
constexpr auto kCloseEofWait = 1s;
constexpr std::int64_t kKillAfterExitNs = 5'000'000'000;
constexpr std::int64_t kExitedBeforeNs = 3'600'000'000'000;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class KeepCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "keeper"; }
  std::string message(int c) const override {
    switch (static_cast<KeepErrc>(c)) {
      case KeepErrc::ReadsPaused:
        return "keeper: reads paused for a handoff";
      case KeepErrc::NotPollable:
        return "terminal not pollable";
    }
    return "keeper: error " + std::to_string(c);
  }
};

keepMsg msgOf(std::string t) {
  keepMsg m;
  m.T = std::move(t);
  return m;
}

void logTo(const KeepLogf& f, const std::string& line) {
  if (!f) return;
  try {
    f(line);
  } catch (...) {
  }
}

}  // namespace

const std::error_category& keepCategory() {
  static const KeepCategory c;
  return c;
}

std::error_code make_error_code(KeepErrc e) { return {static_cast<int>(e), keepCategory()}; }

bool isKeepReadPaused(const std::error_code& err) { return err == KeepErrc::ReadsPaused; }

keptProcess* asKeptProcess(Process* p) { return dynamic_cast<keptProcess*>(p); }

// ---- KeepClient --------------------------------------------------------------------

KeepClient::KeepClient(Private, std::unique_ptr<keepConn> conn, KeepLogf logf)
    : conn_(std::move(conn)),
      logf_(std::move(logf)),
      dead_(base::Context::withCancel(base::Context::background())) {}

KeepClient::~KeepClient() {
  markDead();
  // The reader holds no reference to the client, so this never runs on the reader.
  if (reader_.joinable()) reader_.join();
}

std::expected<std::shared_ptr<KeepClient>, std::string> KeepClient::dial(const KeepOptions& opts,
                                                                         bool peek) {
  auto conn = keepDial(opts.Dir);
  if (!conn) return std::unexpected(conn.error());
  if (!opts.PeerOK) {
    (*conn)->close();
    return std::unexpected(std::string("keeper: no peer check"));
  }
  if (auto ok = opts.PeerOK((*conn)->fd()); !ok) {
    (*conn)->close();
    return std::unexpected("keeper: peer refused: " + ok.error());
  }
  auto c = std::make_shared<KeepClient>(Private{}, std::move(*conn), opts.Logf);
  try {
    c->reader_ = std::thread([raw = c.get()] {
      base::NameThisThread("keeper_reader");
      raw->readLoop();
    });
  } catch (const std::exception& e) {
    c->markDead();
    return std::unexpected(std::string("keeper: ") + e.what());
  }
  keepMsg hello = msgOf("hello");
  hello.Proto = kKeepProto;
  hello.Version = opts.Version;
  hello.Peek = peek;
  auto r = c->request(-1, nullptr, hello);
  if (!r) {
    c->markDead();
    return std::unexpected(r.error());
  }
  if (r->empty()) {
    c->markDead();
    return std::unexpected(std::string(kKeepBadFrame));
  }
  c->hello_ = (*r)[0].msg;
  return c;
}

void KeepClient::markDead() {
  std::call_once(deadOnce_, [this] {
    dead_->cancel();
    conn_->close();
    logTo(logf_, AuditLine("keeper_link_lost").str());
  });
}

void KeepClient::readLoop() {
  for (;;) {
    auto r = conn_->recv();
    if (!r) break;
    if (r->msg.T == "exit") {
      std::lock_guard lk(mu_);
      auto it = waiters_.find(r->msg.Kid);
      if (it != waiters_.end()) {
        (void)it->second->trySend(r->msg.Code);  // a full queue keeps its first code
      } else {
        codes_[r->msg.Kid] = r->msg.Code;
      }
      continue;  // its descriptor, if any, closes here
    }
    // A reply nobody collects for 10 seconds is dropped with its descriptor.
    (void)replies_.send(std::move(*r), Clock::now() + kReplyRoom, dead_);
  }
  markDead();
  ReapKeepers();  // the keeper may have ended with the connection
  while (replies_.tryRecv()) {
  }
  conn_->closeFds();
}

std::expected<std::vector<keepRecv>, std::string> KeepClient::request(
    int fd, const std::function<bool(const keepMsg&)>& more, const keepMsg& msg) {
  std::lock_guard lk(reqMu_);
  while (replies_.tryRecv()) {
  }  // late replies of earlier requests go, with their descriptors
  if (dead_->done()) return std::unexpected(std::string("keeper: connection lost"));
  if (auto s = conn_->send(fd, msg); !s) {
    markDead();
    return std::unexpected(s.error());
  }
  const auto deadline = Clock::now() + requestTimeout_;
  std::vector<keepRecv> got;
  for (;;) {
    auto [st, r] = replies_.recv(deadline, dead_);
    if (st == base::ChanStatus::Timeout) return std::unexpected(std::string("keeper: no answer"));
    if (st != base::ChanStatus::Ok || !r)
      return std::unexpected(std::string("keeper: connection lost"));
    if (r->msg.T == "err") return std::unexpected("keeper: " + r->msg.Err);
    const bool wantMore = more && more(r->msg);
    got.push_back(std::move(*r));
    if (!wantMore) return got;
  }
}

std::shared_ptr<base::Channel<int>> KeepClient::exitChan(std::uint64_t kid) {
  std::lock_guard lk(mu_);
  auto& ch = waiters_[kid];
  if (!ch) ch = std::make_shared<base::Channel<int>>(1);
  if (auto it = codes_.find(kid); it != codes_.end()) {
    (void)ch->trySend(it->second);
    codes_.erase(it);
  }
  return ch;
}

void KeepClient::dropExitChan(std::uint64_t kid) {
  std::lock_guard lk(mu_);
  waiters_.erase(kid);
  codes_.erase(kid);
}

ProcessPtr KeepClient::newProc(OwnedFd fd, const keepMsg& m) {
  return std::make_shared<keptProc>(shared_from_this(), m.Kid, m.Pid, std::move(fd),
                                    exitChan(m.Kid), m.Exited, m.Code);
}

SpawnResult KeepClient::Spawn(const std::string& name, std::uint16_t cols, std::uint16_t rows,
                              const std::string& dir, const std::vector<std::string>& base,
                              const std::vector<std::string>& extra) {
  ShellSpec launch = shellSpec(name, dir, base, extra);
  keepMsg m = msgOf("spawn");
  m.Name = name;
  m.Cols = cols;
  m.Rows = rows;
  m.Dir = launch.dir;
  m.Argv = std::move(launch.argv);
  m.Env = std::move(launch.env);
  auto r = request(-1, nullptr, m);
  if (!r) return std::unexpected(r.error());
  if (r->empty() || (*r)[0].msg.T != "spawned" || !(*r)[0].fd.valid())
    return std::unexpected(std::string(kKeepBadFrame));
  keepRecv& got = (*r)[0];
  return newProc(std::move(got.fd), got.msg);
}

std::expected<std::vector<KeptSession>, std::string> KeepClient::List() {
  auto r = request(-1, [](const keepMsg& m) { return m.T != "end"; }, msgOf("list"));
  if (!r) return std::unexpected(r.error());
  std::vector<KeptSession> out;
  for (auto& e : *r) {
    if (e.msg.T != "entry" || !e.fd.valid()) continue;
    KeptSession k;
    k.Proc = newProc(std::move(e.fd), e.msg);
    k.Name = e.msg.Name;
    k.Cols = e.msg.Cols;
    k.Rows = e.msg.Rows;
    k.Exited = e.msg.Exited;
    k.Code = e.msg.Code;
    k.State = std::move(e.msg.State);
    out.push_back(std::move(k));
  }
  return out;
}

std::expected<void, std::string> KeepClient::KillAll() {
  auto r = request(-1, nullptr, msgOf("killall"));
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- keptProc ----------------------------------------------------------------------

keptProc::keptProc(KeepClientPtr client, std::uint64_t kid, int pid, OwnedFd fd,
                   std::shared_ptr<base::Channel<int>> exitCh, bool exited, int code)
    : client_(std::move(client)),
      kid_(kid),
      pid_(pid),
      readStopped_(base::Context::withCancel(base::Context::background())),
      eof_(base::Context::withCancel(base::Context::background())),
      released_(base::Context::withCancel(base::Context::background())),
      waitStop_(base::Context::withCancel(client_->Dead())),
      exitCh_(std::move(exitCh)) {
  // Reads are interrupted through poll; a descriptor that poll cannot watch has no
  // working read deadline and cannot be paused.
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & POLLNVAL)) pollable_ = false;
  pauseFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pauseFd_ < 0) pollable_ = false;
  master_ = std::make_unique<PtyMaster>(fd.release());
  if (exited) {
    exitAt_.store(nowNs() - kExitedBeforeNs);
    (void)exitCh_->trySend(code);
  }
}

keptProc::~keptProc() {
  master_.reset();
  if (pauseFd_ >= 0) ::close(pauseFd_);
}

std::expected<std::size_t, std::error_code> keptProc::Read(std::span<std::uint8_t> buf) {
  if (paused_.load()) {
    readStopped_->cancel();
    return std::unexpected(make_error_code(KeepErrc::ReadsPaused));
  }
  auto r = master_->ReadOrStop(buf, pollable_ ? pauseFd_ : -1);
  if (r) return r;
  if (r.error() == std::errc::timed_out && paused_.load()) {
    readStopped_->cancel();
    return std::unexpected(make_error_code(KeepErrc::ReadsPaused));
  }
  eof_->cancel();
  return r;
}

std::expected<std::size_t, std::error_code> keptProc::Write(base::ByteView data) {
  return master_->Write(data);
}

std::expected<void, std::error_code> keptProc::Resize(std::uint16_t cols, std::uint16_t rows) {
  return master_->Resize(cols, rows);
}

void keptProc::noteExit(std::int64_t atNs) {
  std::int64_t zero = 0;
  exitAt_.compare_exchange_strong(zero, atNs);
}

int keptProc::Wait() {
  std::lock_guard lk(waitMu_);
  if (waited_) return code_;
  auto gotCode = [&](int code) {
    noteExit(nowNs());
    code_ = code;
    waited_ = true;
    return code_;
  };
  for (;;) {
    if (released_->done()) return kReleasedCode;
    auto [st, v] = exitCh_->recv(Clock::now() + 1h, waitStop_);
    if (st == base::ChanStatus::Ok && v) return gotCode(*v);
    if (st == base::ChanStatus::Cancelled || st == base::ChanStatus::Closed) break;
  }
  // The link is gone: the keeper can no longer say; watch the pid instead.
  while (!released_->done() && processAlive(pid_)) {
    auto [st, v] = exitCh_->recv(Clock::now() + kPidPoll, released_);
    if (st == base::ChanStatus::Ok && v) return gotCode(*v);
  }
  if (released_->done()) return kReleasedCode;
  return gotCode(255);
}

void keptProc::Release() {
  released_->cancel();
  waitStop_->cancel();
}

void keptProc::Kill() {
  if (released_->done()) return;  // the next daemon's shell
  std::lock_guard lk(killMu_);
  const std::int64_t at = exitAt_.load();
  if (at != 0 && nowNs() - at > kKillAfterExitNs) return;  // long gone: the pid may be reused
  killSessionOf(pid_);
}

std::expected<void, std::error_code> keptProc::Close() {
  std::expected<void, std::error_code> result;
  std::call_once(closeOnce_, [&] {
    const bool released = released_->done();
    if (pollable_ && !released) eof_->waitFor(kCloseEofWait);
    result = master_->Close();
    if (exitAt_.load() != 0 && !released) {
      keepMsg m;
      m.T = "forget";
      m.Kid = kid_;
      (void)client_->request(-1, nullptr, m);
      client_->dropExitChan(kid_);
    }
  });
  return result;
}

std::expected<void, std::string> keptProc::KeepPut(base::ByteView state) {
  keepMsg m;
  m.T = "put";
  m.Kid = kid_;
  m.State.assign(state.begin(), state.end());
  auto r = client_->request(-1, nullptr, m);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::error_code> keptProc::PauseRead() {
  if (!pollable_) return std::unexpected(make_error_code(KeepErrc::NotPollable));
  paused_.store(true);
  std::uint64_t one = 1;
  if (::write(pauseFd_, &one, sizeof one) < 0 && errno != EAGAIN)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

// ---- Reaching the keeper -----------------------------------------------------------

namespace {

// Keepers this process started and has not reaped yet. Allocated once and never
// destroyed, so a reader ending late in the process's exit finds it intact.
struct StartedKeepers {
  std::mutex mu;
  std::vector<pid_t> pids;
};

StartedKeepers& startedKeepers() {
  static StartedKeepers* k = new StartedKeepers;
  return *k;
}

}  // namespace

bool processAlive(int pid) {
  if (pid < 2) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

bool keepVersionOK(const keepMsg& hello, const std::string& version) {
  return hello.Proto == kKeepProto && hello.Version == version;
}

bool keepShouldReplace(const keepMsg& hello, const std::string& version) {
  return hello.Entries == 0 && !keepVersionOK(hello, version);
}

void waitKeeperGone(const std::string& dir, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  const std::string path = KeepLockPath(dir);
  while (Clock::now() < until) {
    OwnedFd f(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!f.valid()) return;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) == 0) {
      (void)::flock(f.get(), LOCK_UN);
      return;
    }
    f.reset();
    std::this_thread::sleep_for(kDialRetry);
  }
}

std::expected<void, std::string> startKeeperProcess(const KeepOptions& opts) {
  if (opts.Exe.empty() || opts.Exe[0] != '/')
    return std::unexpected(std::string("keeper: no absolute binary path"));
  auto log = keepOpenLog(opts.Dir);
  if (!log) return std::unexpected(log.error());

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log->get(), 2);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  platform::SetFreshSignals(attr, POSIX_SPAWN_SETSID);
  std::string a0 = opts.Exe, a1 = "term-keeper", a2 = "--dir", a3 = opts.Dir;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.Exe.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("fork/exec " + opts.Exe + ": " + std::strerror(rc));
  logTo(opts.Logf, AuditLine("keeper_started").num("pid", pid).str());
  {
    StartedKeepers& k = startedKeepers();
    std::lock_guard lk(k.mu);
    k.pids.push_back(pid);
  }
  return {};
}

void ReapKeepers() {
  StartedKeepers& k = startedKeepers();
  std::lock_guard lk(k.mu);
  std::erase_if(k.pids, [](pid_t pid) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);  // reaped, or not ours to reap
  });
}

std::expected<KeepClientPtr, std::string> EnsureKeeper(const KeepOptions& opts) {
  ReapKeepers();
  for (int round = 0; round < 2; ++round) {
    auto c = KeepClient::dial(opts, false);
    if (!c) {
      if (auto s = startKeeperProcess(opts); !s) return std::unexpected(s.error());
      const auto until = Clock::now() + kStartWait;
      while (!c && Clock::now() < until) {
        std::this_thread::sleep_for(kDialRetry);
        c = KeepClient::dial(opts, false);
      }
      if (!c) return std::unexpected(c.error());
    }
    const keepMsg& h = (*c)->Hello();
    if (!keepShouldReplace(h, opts.Version)) {
      if (h.T == "hello" && h.Proto == kKeepProto) return *c;
      char buf[128];
      std::snprintf(buf, sizeof buf, "keeper: protocol %d holds %d shells (this host speaks %d)",
                    h.Proto, h.Entries, kKeepProto);
      (*c)->Close();
      return std::unexpected(std::string(buf));
    }
    logTo(opts.Logf, AuditLine("keeper_replace").word("old_version", h.Version).num("old_proto", h.Proto).str());
    (void)(*c)->request(-1, nullptr, msgOf("quit"));
    (*c)->Close();
    waitKeeperGone(opts.Dir, std::chrono::duration_cast<std::chrono::milliseconds>(kGoneWait));
  }
  return std::unexpected(std::string("keeper: could not replace the idle keeper"));
}

// ---- KeepLink ----------------------------------------------------------------------

KeepLink::KeepLink(KeepOptions opts, KeepClientPtr client)
    : opts_(std::move(opts)), client_(std::move(client)) {}

KeepClientPtr KeepLink::Client() {
  std::lock_guard lk(mu_);
  if (client_ && !client_->Dead()->done()) return client_;
  ReapKeepers();
  client_.reset();
  const auto now = Clock::now();
  if (tried_ && now - lastTry_ < retry_) return nullptr;
  tried_ = true;
  lastTry_ = now;
  auto c = EnsureKeeper(opts_);
  if (!c) {
    logTo(opts_.Logf, AuditLine("keeper_unavailable").quoted("err", c.error(), kKeepErrQuoteLimit).str());
    return nullptr;
  }
  client_ = *c;
  return client_;
}

SpawnResult KeepLink::spawn(const std::string& name, std::uint16_t cols, std::uint16_t rows,
                            const std::string& dir, const std::vector<std::string>& base,
                            const std::vector<std::string>& extra) {
  if (auto c = Client()) {
    auto p = c->Spawn(name, cols, rows, dir, base, extra);
    if (p) return p;
    logTo(opts_.Logf,
          AuditLine("keeper_spawn_failed").quoted("err", p.error(), kKeepErrQuoteLimit).word("fallback", "direct").str());
  }
  return spawnPtyShell(name, dir, base, extra, cols, rows);
}

termhost::Spawner KeepLink::Spawner(std::vector<std::string> base) {
  return [self = shared_from_this(), base = std::move(base)](
             const std::string& name, std::uint8_t, std::uint16_t cols, std::uint16_t rows) {
    return self->spawn(name, cols, rows, "", base, {});
  };
}

termhost::EnvSpawner KeepLink::EnvSpawner(std::vector<std::string> base) {
  return [self = shared_from_this(), base = std::move(base)](
             const std::string& name, std::uint8_t, std::uint16_t cols, std::uint16_t rows,
             const std::vector<std::string>& env) {
    return self->spawn(name, cols, rows, "", base, env);
  };
}

termhost::AtSpawner KeepLink::AtSpawner(std::vector<std::string> base) {
  return [self = shared_from_this(), base = std::move(base)](
             const std::string& name, std::uint16_t cols, std::uint16_t rows,
             const std::vector<std::string>& env, const std::string& dir) {
    return self->spawn(name, cols, rows, dir, base, env);
  };
}

}  // namespace mossgate::termhost
