#include "pkg/termhost/session/sessions.h"
#include "pkg/termhost/session/feature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/termhost/pty/shell_unix.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// ---- Test doubles -----------------------------------------------------------------

// Collects audit lines from any thread.
class AuditLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> withPrefix(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A monotonic clock that moves only when told.
struct FakeClock {
  std::atomic<std::int64_t> ms{1'000'000};
  ManagerClock clock() {
    return ManagerClock{[this] { return ms.load(); }, nullptr};
  }
};

// A shell stand-in: output is queued by the test; it exits when told, or when killed
// unless it ignores kills.
class FakeProc : public Process {
 public:
  explicit FakeProc(bool killable = true) : killable_(killable) {}

  // Like a terminal's descriptor, a close throws away output that was not read yet.
  bool closeDropsOutput = false;

  void emit(const std::string& text) {
    std::lock_guard lk(mu_);
    out_.push_back(text);
    cv_.notify_all();
  }
  void exit(int code) {
    std::lock_guard lk(mu_);
    if (!exited_) code_ = code;
    exited_ = true;
    cv_.notify_all();
  }
  int kills() {
    std::lock_guard lk(mu_);
    return kills_;
  }

  std::expected<void, std::error_code> Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (closeDropsOutput) out_.clear();
    cv_.notify_all();
    return {};
  }
  void Kill() override {
    std::lock_guard lk(mu_);
    ++kills_;
    if (killable_ && !exited_) {
      exited_ = true;
      code_ = 137;
    }
    cv_.notify_all();
  }
  int Pid() const override { return 4242; }
  std::expected<std::size_t, std::error_code> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !out_.empty() || closed_ || exited_; });
    if (out_.empty()) return std::unexpected(std::make_error_code(std::errc::io_error));
    std::string& front = out_.front();
    std::size_t n = std::min(front.size(), buf.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(0, n);
    if (front.empty()) out_.pop_front();
    return n;
  }
  std::expected<void, std::error_code> Resize(std::uint16_t, std::uint16_t) override { return {}; }
  int Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return exited_; });
    return code_;
  }
  std::expected<std::size_t, std::error_code> Write(base::ByteView data) override {
    return data.size();
  }

 private:
  const bool killable_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool closed_ = false;
  bool exited_ = false;
  int code_ = 0;
  int kills_ = 0;
};

// A client stand-in with the bookkeeping a real client keeps: its attachments with a
// cursor each, wake-ups, and a close that lets go of its sessions.
class FakeClient : public ManagedClient {
 public:
  FakeClient(Manager& m, std::uint64_t id, Actor actor) : m_(m), id_(id), actor_(std::move(actor)) {}

  std::uint64_t id() const override { return id_; }
  const Actor& actor() const override { return actor_; }
  bool closingLocked() const override { return closing_; }
  bool doneLocked() const override { return done_; }
  bool attachedLocked(std::uint32_t sid) const override { return cursors_.count(sid) > 0; }
  void wakeLocked() override { ++wakes_; }
  void wake() override { ++wakes_; }
  void setExecEndLocked(std::uint8_t code) override { execEnd_ = code; }
  void close() override {
    std::lock_guard lk(m_.mu());
    ++closes_;
    if (done_) return;
    closing_ = true;
    for (auto& [sid, cursor] : cursors_) {
      if (auto s = m_.sessionLocked(sid)) m_.releaseControlLocked(*s, id_);
    }
    cursors_.clear();
    done_ = true;
    m_.wakeHousekeeping();
  }

  // Under the lock: attach as the session's controller, replaying from the oldest byte.
  void attachLocked(Session& s, bool control = true) {
    cursors_[s.id] = s.ring.start();
    if (control) m_.takeControlLocked(s, id_);
  }
  // Under the lock: the session's close note sent, as the writer does once it has sent
  // everything of an exited session: the attachment ends and control goes.
  void closeNoteSentLocked(Session& s) {
    cursors_.erase(s.id);
    m_.releaseControlLocked(s, id_);
  }
  // Under the lock: everything new since the cursor, as the writer would send it; gap
  // is set when output was lost before it could be sent.
  std::string drainLocked(Session& s, bool& gap) {
    std::uint64_t& cursor = cursors_[s.id];
    gap = cursor < s.ring.start();
    if (gap) cursor = s.ring.start();
    auto bytes = s.ring.read(cursor, static_cast<std::size_t>(s.ring.end() - cursor));
    cursor += bytes.size();
    return base::toText(bytes);
  }

  std::atomic<int> wakes_ = 0;  // the reader wakes a writer after releasing the lock
  int closes_ = 0;
  std::uint8_t execEnd_ = kExecEndDisconnected;

 private:
  Manager& m_;
  std::uint64_t id_;
  Actor actor_;
  bool closing_ = false;
  bool done_ = false;
  std::map<std::uint32_t, std::uint64_t> cursors_;
};

// Command-line work of one kind, counted per delegation (exec jobs, host jobs).
class LoadFeature : public Feature {
 public:
  explicit LoadFeature(std::map<std::string, int> perDeleg) : perDeleg_(std::move(perDeleg)) {}
  FeatureInfo info() const override { return {}; }
  CliLoad cliLoadLocked(const Manager&, std::string_view deleg) override {
    CliLoad l;
    for (const auto& [d, n] : perDeleg_) {
      l.total += n;
      if (d == deleg) l.deleg += n;
    }
    return l;
  }

 private:
  std::map<std::string, int> perDeleg_;
};

// Jobs that command-line actors hold: running exec jobs in each client's part and host
// jobs of the whole manager, as the exec channel and the job control keep them.
struct ClientJobs {
  int running = 0;
  std::uint8_t killedWith = 0;
};
class JobsFeature : public FeatureOf<NoPart, ClientJobs> {
 public:
  struct HostJob {
    std::string id;
    Actor actor;
    bool exited = false;
    bool killed = false;
  };
  FeatureInfo info() const override { return {}; }

  // Under the lock.
  ClientJobs& jobsOf(ManagedClient& c) {
    ClientJobs* j = part(c);
    return j ? *j : makePart(c);
  }
  void addHostJobLocked(HostJob j) { hostJobs.push_back(std::move(j)); }

  int endCliLocked(Manager& m, const DenyFn& deny) override {
    int ended = 0;
    for (const auto& [id, c] : m.clientsLocked()) {
      if (!c->actor().Cli() || c->closingLocked() || deny(c->actor()).empty()) continue;
      ClientJobs* j = part(*c);
      if (!j || j->running == 0) continue;
      ended += j->running;
      j->running = 0;
      j->killedWith = kExecEndPolicy;
    }
    for (HostJob& j : hostJobs) {
      if (j.exited || j.killed) continue;
      std::string word = deny(j.actor);
      if (word.empty()) continue;
      j.killed = true;
      m.audit("event=job_stop id=" + j.id + " " + j.actor.AuditFields() + " reason=" + word);
      ++ended;
    }
    return ended;
  }
  void stop(Manager& m) override {
    EXPECT_FALSE(m.lockHeld());
    std::lock_guard lk(m.mu());
    ++stops;
    for (HostJob& j : hostJobs) {
      if (!j.exited) j.killed = true;
    }
  }

  std::vector<HostJob> hostJobs;
  int stops = 0;
};

// Gives every shell a token of its own and a socket path in its environment, keeping
// the token in its part of the session, as attention does.
struct ShellToken {
  std::string token;
};
class EnvFeature : public FeatureOf<ShellToken> {
 public:
  explicit EnvFeature(std::string socket) : socket_(std::move(socket)) {}
  FeatureInfo info() const override { return {}; }
  void sessionStartingLocked(Manager& m, Session& s, std::vector<std::string>& env) override {
    EXPECT_TRUE(m.lockHeld());
    EXPECT_EQ(s.proc, nullptr) << "the shell starts after the hook";
    ShellToken& t = makePart(s);
    t.token = "tok-" + s.name + "-" + std::to_string(++made_);
    env.push_back("MOSSGATE_ATTN_TOKEN=" + t.token);
    env.push_back("MOSSGATE_ATTN_SOCK=" + socket_);
  }
  std::string tokenOf(const Session& s) const {
    const ShellToken* t = part(s);
    return t ? t->token : std::string();
  }

 private:
  std::string socket_;
  int made_ = 0;
};

Actor owner() {
  Actor a;
  a.Kind = "wallet";
  a.Wallet = "0x1111111111111111111111111111111111111111";
  return a;
}

Actor cli(const std::string& deleg, base::SysTime expires = base::SysTime::max()) {
  Actor a;
  a.Kind = "cli";
  a.DelegID = deleg;
  a.Name = "laptop";
  a.KeyID = "key-" + deleg;
  a.Perms = {"shell", "exec"};
  a.Expires = expires;
  return a;
}

// ---- Fixture ----------------------------------------------------------------------

// Real shells run as /bin/sh with HOME in a private folder, so that no user profile is read.
class ManagerTest : public testing::Test {
 protected:
  ManagerTest()
      : home_("HOME", tmp_.str()),
        shell_("SHELL", "/bin/sh"),
        env_("ENV", std::nullopt),
        xdg_("XDG_CONFIG_HOME", tmp_.str() + "/.config") {}

  ~ManagerTest() override {
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s)) << "tasks still running after Stop";
    }
  }

  ManagerConfig baseConfig() {
    ManagerConfig cfg;
    cfg.Audit = audit_.sink();
    cfg.Housekeeping = 1h;  // sweeps come from wake-ups and explicit Sweep calls
    cfg.Clock = clock_.clock();
    return cfg;
  }

  void start(ManagerConfig cfg) { m_ = Manager::NewManager(std::move(cfg)); }

  // Opens a session as the open request does; returns it.
  SessionPtr open(const std::string& name, const Actor& who = owner(),
                  const BoundSpawner& bound = nullptr) {
    std::lock_guard lk(m_->mu());
    auto s = m_->spawnIn(name, 0, 80, 24, bound);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    m_->addSessionLocked(*s, who);
    return *s;
  }

  SessionPtr openFake(const std::string& name, std::shared_ptr<FakeProc> p,
                      const Actor& who = owner()) {
    return open(name, who, [p](const std::vector<std::string>&) -> SpawnResult { return p; });
  }

  std::shared_ptr<FakeClient> addClient(const Actor& a = owner()) {
    std::lock_guard lk(m_->mu());
    auto c = std::make_shared<FakeClient>(*m_, m_->nextClientIdLocked(), a);
    m_->addClientLocked(c);
    return c;
  }

  template <class F>
  auto locked(F f) {
    std::lock_guard lk(m_->mu());
    return f();
  }

  // Waits until the session's ring holds needle.
  bool ringHas(const SessionPtr& s, const std::string& needle) {
    return eventually([&] {
      return locked([&] { return base::toText(s->ring.held()).find(needle) != std::string::npos; });
    });
  }

  void type(const SessionPtr& s, const std::string& text) {
    std::lock_guard in(s->inputMu);
    auto r = s->proc->Write(base::asBytes(text));
    ASSERT_TRUE(r) << r.error().message();
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_, shell_, env_, xdg_;
  AuditLog audit_;
  FakeClock clock_;
  std::shared_ptr<Manager> m_;
};

// ---- Scrollback -------------------------------------------------------------------

TEST_F(ManagerTest, RingOverflowKeepsNewestBytesAndMarksGap) {
  auto cfg = baseConfig();
  cfg.SpawnEnv = PTYEnvSpawner({});
  cfg.Scrollback = 4096;
  start(std::move(cfg));
  auto s = open("overflow");
  ASSERT_TRUE(s);
  auto c = addClient();
  locked([&] {
    c->attachLocked(*s);
    return 0;
  });

  bool gap = true;
  // The controller keeps up with the prompt, then falls behind while the shell writes
  // far more than the ring holds.
  ASSERT_TRUE(eventually([&] { return locked([&] { return s->bytesOut > 0; }); }));
  locked([&] { return c->drainLocked(*s, gap); });
  EXPECT_FALSE(gap);

  type(s, "i=0; while [ $i -lt 2000 ]; do echo line-$i; i=$((i+1)); done; echo END-OF-$((1+1))RUN\n");
  ASSERT_TRUE(ringHas(s, "END-OF-2RUN\r\n"));

  locked([&] {
    EXPECT_EQ(s->ring.size(), 4096u);
    EXPECT_EQ(s->ring.end(), s->bytesOut);
    EXPECT_GT(c->wakes_, 0) << "output must wake the controlling client";
    std::string replay = c->drainLocked(*s, gap);
    EXPECT_TRUE(gap) << "a client overtaken by the ring must see the gap";
    EXPECT_EQ(replay.size(), 4096u);
    EXPECT_THAT(replay, HasSubstr("line-1998\r\nline-1999\r\nEND-OF-2RUN\r\n"));
    EXPECT_EQ(replay.find("line-0\r\n"), std::string::npos);
    // Caught up: the next pass has no gap.
    c->drainLocked(*s, gap);
    EXPECT_FALSE(gap);
    return 0;
  });
}

TEST_F(ManagerTest, ShellOutputWrittenJustBeforeExitReachesTheRing) {
  auto cfg = baseConfig();
  cfg.SpawnEnv = PTYEnvSpawner({});
  start(std::move(cfg));
  for (int round = 0; round < 5; ++round) {
    auto s = open("quick" + std::to_string(round));
    ASSERT_TRUE(s);
    type(s, "echo last-words-$((6*7)); exit 0\n");
    ASSERT_TRUE(eventually([&] { return locked([&] { return s->readerDone && s->waiterDone; }); }));
    EXPECT_TRUE(ringHas(s, "last-words-42")) << "round " << round;
  }
}

TEST_F(ManagerTest, OutputQueuedBeforeExitIsReadBeforeTheProcessCloses) {
  start(baseConfig());
  auto p = std::make_shared<FakeProc>();
  p->closeDropsOutput = true;
  std::string all;
  for (int i = 0; i < 400; ++i) {
    std::string chunk = "chunk-" + std::to_string(i) + "\n";
    all += chunk;
    p->emit(chunk);
  }
  p->exit(0);
  auto s = openFake("burst", p);
  ASSERT_TRUE(eventually([&] { return locked([&] { return s->readerDone && s->waiterDone; }); }));
  locked([&] {
    EXPECT_EQ(s->bytesOut, all.size());
    EXPECT_EQ(base::toText(s->ring.held()), all);
    return 0;
  });
}

// ---- Idle limit ---------------------------------------------------------------------

TEST_F(ManagerTest, IdleLimitUnderFakeClock) {
  struct Case {
    const char* name;
    bool controlled;
    std::int64_t outputAt;  // ms after start at which the shell writes (-1: never)
    std::int64_t sweepAt;
    bool ended;
  } cases[] = {
      {"just_below_limit", false, -1, 59'999, false},
      {"exactly_at_limit", false, -1, 60'000, true},
      {"well_past_limit", false, -1, 500'000, true},
      {"output_restarts_the_clock", false, 30'000, 60'000, false},
      {"limit_after_last_output", false, 30'000, 90'000, true},
      {"controlled_never_idle", true, -1, 100'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditLog log;
    auto cfg = baseConfig();
    cfg.Audit = log.sink();
    cfg.IdleKill = 60s;
    clock_.ms = 5'000'000;
    start(cfg);
    const std::int64_t t0 = clock_.ms;
    auto p = std::make_shared<FakeProc>();
    auto s = openFake(c.name, p);
    std::shared_ptr<FakeClient> client;
    if (c.controlled) {
      client = addClient();
      locked([&] {
        client->attachLocked(*s);
        return 0;
      });
    }
    if (c.outputAt >= 0) {
      clock_.ms = t0 + c.outputAt;
      p->emit("tick");
      ASSERT_TRUE(ringHas(s, "tick"));
    }
    clock_.ms = t0 + c.sweepAt;
    m_->Sweep();
    locked([&] {
      EXPECT_EQ(s->ending, c.ended);
      if (c.ended) {
        EXPECT_EQ(s->endReason, static_cast<std::uint8_t>(CloseReason::kIdle));
      }
      return 0;
    });
    auto idle = log.withPrefix("event=idle_kill");
    if (c.ended) {
      ASSERT_EQ(idle.size(), 1u);
      EXPECT_EQ(idle[0], "event=idle_kill id=1 name=" + std::string(c.name));
      // The kill ends the shell; the next sweep removes it with reason idle.
      ASSERT_TRUE(eventually([&] { return log.withPrefix("event=close").size() == 1; }));
      EXPECT_THAT(log.withPrefix("event=close")[0], HasSubstr(" reason=idle exit_code=137 "));
    } else {
      EXPECT_TRUE(idle.empty());
      p->exit(0);
    }
    if (client) client->close();
    m_->Stop();
    ASSERT_TRUE(m_->WaitTasks(20s));
    m_.reset();
  }
}

TEST_F(ManagerTest, IdleKillOfRealShellAtLimit) {
  auto cfg = baseConfig();
  cfg.SpawnEnv = PTYEnvSpawner({});
  cfg.IdleKill = 10min;
  start(std::move(cfg));
  auto s = open("idler");
  ASSERT_TRUE(s);
  type(s, "echo ready-$((1+1))\n");
  ASSERT_TRUE(ringHas(s, "ready-2"));
  const std::int64_t quietSince = clock_.ms;  // the clock has not moved since the output

  clock_.ms = quietSince + 10 * 60 * 1000 - 1;
  m_->Sweep();
  EXPECT_TRUE(audit_.withPrefix("event=idle_kill").empty());

  clock_.ms = quietSince + 10 * 60 * 1000;
  m_->Sweep();
  EXPECT_EQ(audit_.withPrefix("event=idle_kill"), std::vector<std::string>{"event=idle_kill id=1 name=idler"});
  ASSERT_TRUE(eventually([&] { return audit_.withPrefix("event=close").size() == 1; }));
  EXPECT_THAT(audit_.withPrefix("event=close")[0],
              StartsWith("event=close id=1 name=idler reason=idle exit_code=129 "));
  // Further sweeps neither kill nor close again.
  m_->Sweep();
  EXPECT_EQ(audit_.withPrefix("event=idle_kill").size(), 1u);
  EXPECT_EQ(audit_.withPrefix("event=close").size(), 1u);
}

// ---- Exit and removal ------------------------------------------------------------

TEST_F(ManagerTest, UnattendedExitGivesOneCloseLine) {
  auto cfg = baseConfig();
  cfg.SpawnEnv = PTYEnvSpawner({});
  start(std::move(cfg));
  auto s = open("leaver");
  ASSERT_TRUE(s);
  type(s, "exit 3\n");
  ASSERT_TRUE(eventually([&] { return audit_.withPrefix("event=close").size() == 1; }));
  auto close = audit_.withPrefix("event=close")[0];
  std::uint64_t out = locked([&] { return s->bytesOut; });
  EXPECT_EQ(close, "event=close id=1 name=leaver reason=exited exit_code=3 bytes_in=0 bytes_out=" +
                       std::to_string(out) + " lifetime_s=0");
  EXPECT_EQ(m_->SessionCount(), 0);
  m_->Sweep();
  m_->Sweep();
  EXPECT_EQ(audit_.withPrefix("event=close").size(), 1u);
}

TEST_F(ManagerTest, ControlledExitedSessionStaysUntilReleased) {
  start(baseConfig());
  auto p = std::make_shared<FakeProc>();
  auto s = openFake("held", p);
  auto c = addClient();
  locked([&] {
    c->attachLocked(*s);
    return 0;
  });
  p->emit("bye\n");
  p->exit(0);
  ASSERT_TRUE(eventually([&] { return locked([&] { return s->exited && s->eof && s->waiterDone; }); }));
  m_->Sweep();
  EXPECT_EQ(m_->SessionCount(), 1) << "exited sessions count until they are removed";
  EXPECT_TRUE(audit_.withPrefix("event=close").empty());
  EXPECT_GT(locked([&] { return c->wakes_.load(); }), 0);

  locked([&] {
    c->closeNoteSentLocked(*s);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return m_->SessionCount() == 0; }));
  EXPECT_EQ(audit_.withPrefix("event=close").size(), 1u);
  c->close();
}

// A client that watches without control is owed the close note too: the exited session
// stays until that client has had it (or has gone), so its writer can still send it.
TEST_F(ManagerTest, ExitedSessionStaysUntilEveryAttachedClientHadItsNote) {
  start(baseConfig());
  auto p = std::make_shared<FakeProc>();
  auto s = openFake("watched", p);
  auto owner = addClient();
  auto watcher = addClient();
  auto gone = addClient();
  locked([&] {
    owner->attachLocked(*s);
    watcher->attachLocked(*s, /*control=*/false);
    gone->attachLocked(*s, /*control=*/false);
    return 0;
  });
  p->exit(0);
  ASSERT_TRUE(eventually([&] { return locked([&] { return s->exited && s->eof && s->waiterDone; }); }));
  locked([&] {
    owner->closeNoteSentLocked(*s);
    return 0;
  });
  gone->close();  // a client that has gone is owed nothing
  m_->Sweep();
  EXPECT_EQ(m_->SessionCount(), 1) << "the watcher has not had its note";
  locked([&] {
    watcher->closeNoteSentLocked(*s);
    return 0;
  });
  m_->Sweep();
  EXPECT_EQ(m_->SessionCount(), 0);
  EXPECT_EQ(audit_.withPrefix("event=close").size(), 1u);
  owner->close();
  watcher->close();
}

TEST_F(ManagerTest, EndSessionKeepsFirstReasonAndIgnoresExited) {
  start(baseConfig());
  auto p = std::make_shared<FakeProc>(/*killable=*/false);
  auto s = openFake("twice", p);
  locked([&] {
    m_->endSession(*s, static_cast<std::uint8_t>(CloseReason::kKilled));
    m_->endSession(*s, static_cast<std::uint8_t>(CloseReason::kIdle));
    EXPECT_TRUE(s->ending);
    EXPECT_EQ(s->endReason, static_cast<std::uint8_t>(CloseReason::kKilled));
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return p->kills() >= 1; }));
  p->exit(0);
  ASSERT_TRUE(eventually([&] { return m_->SessionCount() == 0; }));
  EXPECT_THAT(audit_.withPrefix("event=close")[0], HasSubstr(" reason=killed exit_code=0 "));

  auto q = std::make_shared<FakeProc>();
  auto t = openFake("done", q);
  auto c = addClient();
  locked([&] {
    c->attachLocked(*t);
    return 0;
  });
  q->exit(4);
  ASSERT_TRUE(eventually([&] { return locked([&] { return t->exited && t->waiterDone; }); }));
  const int killsBefore = q->kills();
  locked([&] {
    m_->endSession(*t, static_cast<std::uint8_t>(CloseReason::kKilled));
    EXPECT_FALSE(t->ending);
    EXPECT_EQ(t->endReason, 0);
    return 0;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(q->kills(), killsBefore);
  c->close();
}

// ---- Output fan-out ---------------------------------------------------------------

TEST_F(ManagerTest, OutputWakesControllerAndAttachedWatchers) {
  start(baseConfig());
  auto p = std::make_shared<FakeProc>();
  auto s = openFake("shared", p);
  Actor guest;
  guest.Kind = "guest";
  Actor ro = owner();
  ro.ReadOnly = true;
  auto controller = addClient();
  auto guestWatcher = addClient(guest);
  auto roWatcher = addClient(ro);
  auto ownerAttachedElsewhere = addClient();  // attached, but neither guest nor read-only
  auto roNotAttached = addClient(ro);
  locked([&] {
    controller->attachLocked(*s);
    guestWatcher->attachLocked(*s, false);
    roWatcher->attachLocked(*s, false);
    ownerAttachedElsewhere->attachLocked(*s, false);
    return 0;
  });
  p->emit("hello");
  ASSERT_TRUE(ringHas(s, "hello"));
  // The writers are woken just after the output is in the ring.
  ASSERT_TRUE(eventually([&] { return controller->wakes_ == 1 && guestWatcher->wakes_ == 1 && roWatcher->wakes_ == 1; }));
  locked([&] {
    EXPECT_EQ(controller->wakes_, 1);
    EXPECT_EQ(guestWatcher->wakes_, 1);
    EXPECT_EQ(roWatcher->wakes_, 1);
    EXPECT_EQ(ownerAttachedElsewhere->wakes_, 0);
    EXPECT_EQ(roNotAttached->wakes_, 0);
    return 0;
  });
  for (auto& c : {controller, guestWatcher, roWatcher, ownerAttachedElsewhere, roNotAttached}) {
    c->close();
  }
}

// ---- Command-line caps --------------------------------------------------------------

TEST_F(ManagerTest, CliShellCaps) {
  struct Case {
    int maxSessions;
    int total;
    int perDeleg;
  } cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 2, 2}, {5, 3, 2}, {8, 6, 4}, {0, 6, 4}, {20, 18, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE("MaxSessions=" + std::to_string(c.maxSessions));
    auto cfg = baseConfig();
    cfg.MaxSessions = c.maxSessions;
    start(cfg);
    std::vector<std::shared_ptr<FakeProc>> procs;
    auto add = [&](const Actor& a) {
      procs.push_back(std::make_shared<FakeProc>());
      openFake("s" + std::to_string(procs.size()), procs.back(), a);
    };
    // Fill delegation A up to its own cap: A is full, B is not (unless the total is hit).
    for (int i = 0; i < c.perDeleg; ++i) {
      EXPECT_FALSE(locked([&] { return m_->cliShellsFull(cli("A")); })) << i;
      add(cli("A"));
    }
    locked([&] {
      EXPECT_TRUE(m_->cliShellsFull(cli("A")));
      EXPECT_EQ(m_->cliShellsFull(cli("B")), c.perDeleg >= c.total);
      EXPECT_FALSE(m_->cliShellsFull(owner()));
      return 0;
    });
    // Owner sessions do not count; other delegations fill the total.
    add(owner());
    int others = 0;
    while (!locked([&] { return m_->cliShellsFull(cli("C")); })) {
      add(cli("D" + std::to_string(others++)));
      ASSERT_LT(others, 100);
    }
    EXPECT_EQ(c.perDeleg + others, c.total);
    for (auto& p : procs) p->exit(0);
    m_->Stop();
    ASSERT_TRUE(m_->WaitTasks(20s));
    m_.reset();
  }
}

TEST_F(ManagerTest, CliExecCaps) {
  // Two features' command-line work adds up: exec jobs and host jobs per delegation.
  struct Case {
    const char* name;
    int maxExecs;
    std::map<std::string, int> execs;
    std::map<std::string, int> jobs;
    bool fullA;
    bool fullB;
  } cases[] = {
      {"empty", 8, {}, {}, false, false},
      {"deleg_cap_from_execs", 8, {{"A", 4}}, {}, true, false},
      {"deleg_cap_from_jobs", 8, {{"A", 2}}, {{"A", 2}}, true, false},
      {"below_deleg_cap", 8, {{"A", 2}}, {{"A", 1}}, false, false},
      {"total_cap", 8, {{"A", 3}, {"C", 2}}, {{"D", 1}}, true, true},
      {"below_total", 8, {{"A", 3}, {"C", 2}}, {}, false, false},
      {"small_max", 2, {{"C", 1}}, {}, true, true},
      {"max_three_deleg", 3, {{"A", 1}}, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = baseConfig();
    cfg.MaxExecs = c.maxExecs;
    cfg.Features = {std::make_shared<LoadFeature>(c.execs), std::make_shared<LoadFeature>(c.jobs)};
    start(cfg);
    locked([&] {
      EXPECT_EQ(m_->cliExecsFull(cli("A")), c.fullA);
      EXPECT_EQ(m_->cliExecsFull(cli("B")), c.fullB);
      EXPECT_FALSE(m_->cliExecsFull(owner()));
      return 0;
    });
    m_->Stop();
    ASSERT_TRUE(m_->WaitTasks(20s));
    m_.reset();
  }
}

TEST_F(ManagerTest, CliDeniedRules) {
  auto cfg = baseConfig();
  const base::SysTime now = base::SysTime(std::chrono::system_clock::now());
  cfg.Clock.wall = [now] { return now; };
  cfg.CliDeny = [](const Actor& a) { return a.DelegID == "revoked" ? "deleg_revoked" : ""; };
  start(cfg);
  struct Case {
    Actor actor;
    std::string want;
  } cases[] = {
      {cli("fine", now + 1s), ""},
      {cli("expired", now), "deleg_expired"},
      {cli("revoked", now - 1s), "deleg_expired"},  // expiry wins over the hook
      {cli("revoked", now + 1h), "deleg_revoked"},
      {owner(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locked([&] { return m_->cliDenied(c.actor); }), c.want) << c.actor.DelegID;
  }
}

TEST_F(ManagerTest, EndCliEndsWhatRefusedActorsHold) {
  auto jobs = std::make_shared<JobsFeature>();
  auto cfg = baseConfig();
  cfg.Features = {jobs};
  start(cfg);
  auto deny = [](const Actor& a) { return a.DelegID == "bad" ? std::string("deleg_revoked") : ""; };
  EXPECT_EQ(m_->EndCli(nullptr), 0);

  auto pBad = std::make_shared<FakeProc>();
  auto pGood = std::make_shared<FakeProc>();
  auto pOwner = std::make_shared<FakeProc>();
  auto sBad = openFake("bad1", pBad, cli("bad"));
  auto sGood = openFake("good1", pGood, cli("good"));
  auto sOwner = openFake("mine", pOwner, owner());
  auto badClient = addClient(cli("bad"));
  auto goodClient = addClient(cli("good"));
  locked([&] {
    jobs->jobsOf(*badClient).running = 2;
    jobs->jobsOf(*goodClient).running = 1;
    jobs->addHostJobLocked({"0123456789abcdef", cli("bad")});
    jobs->addHostJobLocked({"fedcba9876543210", cli("good")});
    return 0;
  });

  EXPECT_EQ(m_->EndCli(deny), 1 + 2 + 1);
  locked([&] {
    EXPECT_TRUE(sBad->ending);
    EXPECT_EQ(sBad->endReason, static_cast<std::uint8_t>(CloseReason::kKilled));
    EXPECT_FALSE(sGood->ending);
    EXPECT_FALSE(sOwner->ending);
    EXPECT_EQ(jobs->jobsOf(*badClient).killedWith, kExecEndPolicy);
    EXPECT_EQ(jobs->jobsOf(*goodClient).running, 1);
    EXPECT_TRUE(jobs->hostJobs[0].killed);
    EXPECT_FALSE(jobs->hostJobs[1].killed);
    return 0;
  });
  auto kills = audit_.withPrefix("event=kill");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0], "event=kill id=1 name=bad1 " + cli("bad").AuditFields() + " reason=deleg_revoked");
  EXPECT_EQ(audit_.withPrefix("event=job_stop"),
            std::vector<std::string>{"event=job_stop id=0123456789abcdef " + cli("bad").AuditFields() +
                                     " reason=deleg_revoked"});
  // Nothing is left to end a second time.
  EXPECT_EQ(m_->EndCli(deny), 0);
  pGood->exit(0);
  pOwner->exit(0);
  badClient->close();
  goodClient->close();
}

// ---- KillAll and Stop ---------------------------------------------------------------

TEST_F(ManagerTest, KillAllEndsShellsThatIgnoreTerminationSignals) {
  auto cfg = baseConfig();
  cfg.SpawnEnv = PTYEnvSpawner({});
  start(std::move(cfg));
  auto s = open("stubborn");
  ASSERT_TRUE(s);
  type(s, "trap '' TERM HUP INT; echo trapped-$((2+3)); while :; do sleep 1; done\n");
  ASSERT_TRUE(ringHas(s, "trapped-5"));
  auto c = addClient();
  locked([&] {
    c->attachLocked(*s);
    return 0;
  });

  auto t0 = std::chrono::steady_clock::now();
  m_->KillAll(static_cast<std::uint8_t>(CloseReason::kHostStopping));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 7s);
  EXPECT_EQ(m_->SessionCount(), 0);
  EXPECT_EQ(c->closes_, 1);
  EXPECT_EQ(locked([&] { return c->execEnd_; }), kExecEndHostStopping);
  auto close = audit_.withPrefix("event=close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_THAT(close[0], HasSubstr(" reason=host_stopping exit_code=137 "));
}

TEST_F(ManagerTest, KillAllGivesUpAfterItsBoundWhenAProcessWillNotDie) {
  start(baseConfig());
  auto p = std::make_shared<FakeProc>(/*killable=*/false);
  auto s = openFake("immortal", p);
  auto c = addClient(cli("x"));

  auto t0 = std::chrono::steady_clock::now();
  m_->KillAll(static_cast<std::uint8_t>(CloseReason::kKilled));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kKillAllWait - 100ms);
  EXPECT_LT(took, kKillAllWait + 3s);
  EXPECT_EQ(m_->SessionCount(), 1) << "a session that will not end stays listed";
  EXPECT_EQ(locked([&] { return c->execEnd_; }), kExecEndPolicy);

  // Once the process finally ends, a later sweep removes the session.
  p->exit(9);
  ASSERT_TRUE(eventually([&] { return m_->SessionCount() == 0; }));
  EXPECT_THAT(audit_.withPrefix("event=close")[0], HasSubstr(" reason=killed exit_code=9 "));
}

TEST_F(ManagerTest, StopTwiceWritesOneStop) {
  auto jobs = std::make_shared<JobsFeature>();
  auto cfg = baseConfig();
  cfg.SpawnEnv = PTYEnvSpawner({});
  cfg.Features = {jobs};
  start(std::move(cfg));
  ASSERT_TRUE(open("a"));
  ASSERT_TRUE(open("b"));
  locked([&] {
    jobs->addHostJobLocked({"live", cli("x")});
    jobs->addHostJobLocked({"gone", cli("x"), /*exited=*/true});
    return 0;
  });
  m_->Stop();
  m_->Stop();
  EXPECT_EQ(audit_.withPrefix("event=stop"), std::vector<std::string>{"event=stop"});
  EXPECT_EQ(m_->SessionCount(), 0);
  locked([&] {
    EXPECT_EQ(jobs->stops, 1) << "the features stop once";
    EXPECT_TRUE(jobs->hostJobs[0].killed);
    EXPECT_FALSE(jobs->hostJobs[1].killed) << "an exited job is not killed";
    return 0;
  });
  EXPECT_TRUE(locked([&] { return m_->stoppingLocked(); }));
  EXPECT_TRUE(m_->WaitTasks(20s));
  // The stop line is the last line.
  EXPECT_EQ(audit_.lines().back(), "event=stop");
}

// ---- Spawning and the shell's environment ------------------------------------------

TEST_F(ManagerTest, ShellEnvironment) {
  // What the features give reaches the shell on top of the spawner's own environment.
  for (bool withFeature : {true, false}) {
    SCOPED_TRACE(withFeature);
    auto env = std::make_shared<EnvFeature>("/run/test/attn.sock");
    auto cfg = baseConfig();
    cfg.SpawnEnv = PTYEnvSpawner({"LANG=C.UTF-8"});
    if (withFeature) cfg.Features = {env};
    start(cfg);
    auto s = open("env-check");
    ASSERT_TRUE(s);
    type(s, "echo \"T=[$MOSSGATE_ATTN_TOKEN] S=[$MOSSGATE_ATTN_SOCK] N=[$MOSSGATE_TERM_SESSION] "
            "X=[$TERM] L=[$LANG]\"; exit 0\n");
    ASSERT_TRUE(ringHas(s, "L=[C.UTF-8]"));
    std::string out = locked([&] { return base::toText(s->ring.held()); });
    std::string token = locked([&] { return env->tokenOf(*s); });
    EXPECT_EQ(token.empty(), !withFeature);
    if (withFeature) {
      EXPECT_THAT(out, HasSubstr("T=[" + token + "] S=[/run/test/attn.sock]"));
    } else {
      EXPECT_THAT(out, HasSubstr("T=[] S=[]"));
    }
    EXPECT_THAT(out, HasSubstr("N=[env-check] X=[xterm-256color]"));
    m_->Stop();
    ASSERT_TRUE(m_->WaitTasks(20s));
    m_.reset();
  }
}

TEST_F(ManagerTest, SpawnerChoice) {
  struct Seen {
    std::string which;
    std::vector<std::string> env;
  };
  auto run = [&](ManagerConfig cfg, const BoundSpawner& bound) {
    cfg.Features = {std::make_shared<EnvFeature>("/s")};
    start(cfg);
    std::expected<SessionPtr, std::string> r = locked([&] {
      auto res = m_->spawnIn("n", 2, 80, 24, bound);
      if (res) m_->addSessionLocked(*res, owner());
      return res;
    });
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(20s));
    m_.reset();
    return r;
  };
  auto fake = [](Seen& seen, const char* which) {
    return [&seen, which](const std::vector<std::string>& env) -> SpawnResult {
      seen.which = which;
      seen.env = env;
      return std::make_shared<FakeProc>();
    };
  };

  {  // Nothing configured.
    Seen seen;
    auto r = run(baseConfig(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no backend");
  }
  {  // The bound spawner wins and gets only the extra environment.
    Seen seen, other;
    auto cfg = baseConfig();
    auto envFake = fake(other, "env");
    cfg.SpawnEnv = [envFake](const std::string&, std::uint8_t, std::uint16_t, std::uint16_t,
                             const std::vector<std::string>& env) { return envFake(env); };
    ASSERT_TRUE(run(cfg, fake(seen, "bound")));
    EXPECT_EQ(seen.which, "bound");
    ASSERT_EQ(seen.env.size(), 2u);
    EXPECT_THAT(seen.env[0], StartsWith("MOSSGATE_ATTN_TOKEN="));
    EXPECT_EQ(seen.env[1], "MOSSGATE_ATTN_SOCK=/s");
    EXPECT_TRUE(other.which.empty());
  }
  {  // SpawnEnv is preferred over Spawn; Spawn gets no extra environment.
    Seen seen;
    std::uint8_t mode = 0;
    auto cfg = baseConfig();
    cfg.Spawn = [&](const std::string&, std::uint8_t m, std::uint16_t, std::uint16_t) -> SpawnResult {
      seen.which = "plain";
      mode = m;
      return std::make_shared<FakeProc>();
    };
    ASSERT_TRUE(run(cfg, nullptr));
    EXPECT_EQ(seen.which, "plain");
    EXPECT_EQ(mode, 2);
    auto withEnv = fake(seen, "env");
    cfg.SpawnEnv = [withEnv](const std::string&, std::uint8_t, std::uint16_t, std::uint16_t,
                             const std::vector<std::string>& env) { return withEnv(env); };
    ASSERT_TRUE(run(cfg, nullptr));
    EXPECT_EQ(seen.which, "env");
  }
  {  // A spawner's error passes unchanged; a throwing spawner is an error, not a crash.
    Seen seen;
    auto r = run(baseConfig(), [](const std::vector<std::string>&) -> SpawnResult {
      return std::unexpected(std::string("fork/exec /bin/nosuch: No such file or directory"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fork/exec /bin/nosuch: No such file or directory");
    auto t = run(baseConfig(), [](const std::vector<std::string>&) -> SpawnResult {
      throw std::runtime_error("boom");
    });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "spawn: boom");
  }
}

TEST_F(ManagerTest, SessionIdsIncreaseAndAreNotReused) {
  start(baseConfig());
  std::vector<std::shared_ptr<FakeProc>> procs;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    procs.push_back(std::make_shared<FakeProc>());
    auto s = openFake("s" + std::to_string(i), procs.back());
    ids.push_back(locked([&] { return s->id; }));
    procs.back()->exit(0);
    ASSERT_TRUE(eventually([&] { return m_->SessionCount() == 0; }));
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(ManagerTest, ShareSessionExistsMatchesIdStampAndLiveness) {
  auto cfg = baseConfig();
  const auto wall = base::fromUnixMillis(1'700'000'000'123);
  cfg.Clock.wall = [wall] { return wall; };
  start(cfg);
  auto p = std::make_shared<FakeProc>();
  auto s = openFake("shared", p);
  auto c = addClient();
  locked([&] {
    c->attachLocked(*s);
    return 0;
  });
  EXPECT_TRUE(m_->ShareSessionExists(1, 1'700'000'000'123));
  EXPECT_FALSE(m_->ShareSessionExists(1, 1'700'000'000'124));  // a new session under an old id
  EXPECT_FALSE(m_->ShareSessionExists(2, 1'700'000'000'123));
  p->exit(0);
  ASSERT_TRUE(eventually([&] { return locked([&] { return s->exited; }); }));
  EXPECT_FALSE(m_->ShareSessionExists(1, 1'700'000'000'123));
  c->close();
}

// ---- Configuration and housekeeping ------------------------------------------------

TEST_F(ManagerTest, DefaultsReplaceZeroAndNegativeSettings) {
  for (int sign : {0, -1}) {
    SCOPED_TRACE(sign);
    ManagerConfig cfg;
    cfg.IdleKill = std::chrono::milliseconds(sign * 5);
    cfg.Housekeeping = std::chrono::milliseconds(sign * 5);
    cfg.Scrollback = sign * 5;
    cfg.MaxSessions = sign * 5;
    cfg.MaxClients = sign * 5;
    cfg.MaxExecs = sign * 5;
    start(cfg);
    const auto& got = m_->config();
    EXPECT_EQ(got.IdleKill, 24h);
    EXPECT_EQ(got.Housekeeping, 30s);
    EXPECT_EQ(got.Scrollback, 2 * 1024 * 1024);
    EXPECT_EQ(got.MaxSessions, 8);
    EXPECT_EQ(got.MaxClients, 4);
    EXPECT_EQ(got.MaxExecs, 8);
    m_->Stop();
    ASSERT_TRUE(m_->WaitTasks(20s));
    m_.reset();
  }
  ManagerConfig kept;
  kept.Scrollback = 1;
  kept.MaxSessions = 3;
  start(kept);
  EXPECT_EQ(m_->config().Scrollback, 1);
  EXPECT_EQ(m_->config().MaxSessions, 3);
}

TEST_F(ManagerTest, HousekeepingSweepsOnItsOwnPeriod) {
  auto cfg = baseConfig();
  cfg.Housekeeping = 50ms;
  cfg.IdleKill = 1s;
  start(cfg);
  auto p = std::make_shared<FakeProc>();
  openFake("quiet", p);
  clock_.ms += 1000;
  // No wake-up and no explicit sweep: the periodic sweep finds the idle session.
  ASSERT_TRUE(eventually([&] { return !audit_.withPrefix("event=idle_kill").empty(); }, 5s));
  ASSERT_TRUE(eventually([&] { return m_->SessionCount() == 0; }));
}

// ---- guard and audit ----------------------------------------------------------------

TEST_F(ManagerTest, GuardReportsFaultsAndRunsTheHook) {
  auto cfg = baseConfig();
  start(cfg);
  int hooks = 0;
  m_->guard("unit", [] { throw std::runtime_error(std::string(200, 'x') + "\nforged=1"); },
            [&] {
              ++hooks;
              throw std::logic_error("hook fault is dropped");
            });
  m_->guard("quiet", [] {}, [&] { ++hooks; });
  m_->guard("odd", [] { throw 42; }, nullptr);
  EXPECT_EQ(hooks, 1);
  auto lines = audit_.withPrefix("event=thread_error");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "event=thread_error where=unit what=\"" + std::string(120, 'x') + "\"");
  EXPECT_EQ(lines[1], "event=thread_error where=odd what=\"unknown fault\"");
}

TEST_F(ManagerTest, FaultyAuditSinkIsDropped) {
  auto cfg = baseConfig();
  // Shared with the sink, which the fixture's final Stop still calls.
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg.Audit = [calls](std::string_view) {
    ++*calls;
    throw std::runtime_error("sink broke");
  };
  start(cfg);
  auto p = std::make_shared<FakeProc>();
  openFake("x", p);
  p->exit(0);
  ASSERT_TRUE(eventually([&] { return m_->SessionCount() == 0; }));
  EXPECT_GE(calls->load(), 1);  // the close line reached the sink and its fault went no further
}

}  // namespace
}  // namespace mossgate::termhost
