// Keep snapshots, the periodic sync, the hand-over and adoption: rules checked with
// stand-in kept processes, and the whole road with real processes: a daemon process
// hands three shells to a real keeper and exits, and this process adopts them.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/base/scope.h"
#include "pkg/termhost/session/client.h"
#include "test/support/devices_test_support.h"
#include "pkg/termhost/keeper/keep_test_support.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/sessions.h"
#include "pkg/termhost/session/feature.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

// Keepers that the tests start run in this binary.
TEST(KeepTestHelper, Keeper) { testing::runKeeperRole(); }

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogSink;

constexpr const char* kWallet = "0xAbCdEf0123456789abcdef0123456789ABCDEF01";

Actor ownerActor() {
  Actor a;
  a.Kind = std::string(kActorWallet);
  a.Wallet = kWallet;
  return a;
}

// A kept process without a shell: reads block until it is paused, killed or closed;
// puts are recorded.
class FakeKept final : public keptProcess {
 public:
  explicit FakeKept(int pid) : pid_(pid) {}

  std::expected<void, std::error_code> Close() override {
    std::lock_guard lk(mu_);
    ++closes;
    done_ = true;
    cv_.notify_all();
    return {};
  }
  void Kill() override {
    std::lock_guard lk(mu_);
    ++kills;
    done_ = true;
    cv_.notify_all();
  }
  int Pid() const override { return pid_; }
  std::expected<std::size_t, std::error_code> Read(std::span<std::uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || paused_; });
    if (paused_ && !done_) {
      stopped_->cancel();
      return std::unexpected(make_error_code(KeepErrc::ReadsPaused));
    }
    return std::unexpected(std::error_code(EIO, std::generic_category()));
  }
  std::expected<void, std::error_code> Resize(std::uint16_t, std::uint16_t) override { return {}; }
  int Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || released_; });
    return done_ ? 137 : -1;
  }
  std::expected<std::size_t, std::error_code> Write(base::ByteView d) override { return d.size(); }
  std::expected<void, std::string> KeepPut(base::ByteView state) override {
    std::lock_guard lk(mu_);
    puts.push_back(base::toText(state));
    cv_.notify_all();
    return {};
  }
  std::expected<void, std::error_code> PauseRead() override {
    std::lock_guard lk(mu_);
    paused_ = true;
    cv_.notify_all();
    return {};
  }
  base::ContextPtr ReadStopped() override { return stopped_; }
  void Release() override {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Released() const override {
    std::lock_guard lk(mu_);
    return released_;
  }

  std::vector<std::string> putsNow() {
    std::lock_guard lk(mu_);
    return puts;
  }
  bool waitPuts(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 15s, [&] { return puts.size() >= n; });
  }
  int killsNow() {
    std::lock_guard lk(mu_);
    return kills;
  }
  int closesNow() {
    std::lock_guard lk(mu_);
    return closes;
  }
  void end() { Kill(); }

 private:
  const int pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool paused_ = false;
  bool released_ = false;
  base::ContextPtr stopped_ = base::Context::withCancel(base::Context::background());
  std::vector<std::string> puts;
  int kills = 0;
  int closes = 0;
};

class AuditLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [self = sink_](std::string_view l) { self->add(std::string(l)); };
  }
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
};

// ---- Snapshots --------------------------------------------------------------------

TEST(KeepSnap, JSONShapeSignatureAndReadBack) {
  keepSnap s;
  s.ID = 3;
  s.Name = "main";
  s.Cols = 120;
  s.Rows = 40;
  s.CreatedWall = 1700000000123;
  s.Owner = ownerActor();
  s.OwnerWallet = kWallet;
  EXPECT_EQ(s.json(),
            "{\"v\":1,\"id\":3,\"name\":\"main\",\"cols\":120,\"rows\":40,\"created\":1700000000123,"
            "\"owner\":{\"Kind\":\"wallet\",\"Wallet\":\"0xAbCdEf0123456789abcdef0123456789ABCDEF01\","
            "\"DelegID\":\"\",\"Name\":\"\",\"KeyID\":\"\",\"Perms\":[],\"Expires\":"
            "\"0001-01-01T00:00:00Z\",\"Share\":null,\"Who\":\"\",\"Code\":false,\"ReadOnly\":false,"
            "\"DeviceKID\":\"\"},\"ownerWallet\":\"0xAbCdEf0123456789abcdef0123456789ABCDEF01\"}");

  keepSnap full = s;
  full.Shell = 2;
  full.BytesIn = 5;
  full.BytesOut = 900;
  full.Full = true;
  full.RingEnd = 900;
  full.Ring = base::toBytes("tail<&>");
  full.Attn = keepAttnSnap{.Token = "tok", .State = "working", .Agent = "claude", .Src = "", .Frozen = false, .Exited = false};
  full.Owner.Kind = "cli";
  full.Owner.Perms = {"shell", "exec"};
  full.Owner.Expires = base::fromUnixMillis(1800000000000);
  auto share = std::make_shared<ShareGrant>();
  share->InviteID = "ab";
  share->Sid = 3;
  share->Mode = "ro";
  share->Expires = base::fromUnixMillis(1800000000000);
  full.Owner.Share = share;
  const std::string text = full.json();
  EXPECT_NE(text.find("\"shell\":2,"), std::string::npos);
  EXPECT_NE(text.find("\"in\":5,\"out\":900,"), std::string::npos);
  EXPECT_NE(text.find("\"full\":true,\"ringEnd\":900,\"ring\":\"dGFpbDwmPg==\""), std::string::npos);
  EXPECT_NE(text.find("\"attn\":{\"token\":\"tok\",\"state\":\"working\",\"agent\":\"claude\"}"),
            std::string::npos);

  auto back = keepSnap::parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->json(), text);
  EXPECT_EQ(back->Owner.Expires, full.Owner.Expires);
  ASSERT_TRUE(back->Owner.Share);
  EXPECT_EQ(back->Owner.Share->Mode, "ro");

  // Counters and scrollback are not part of the signature; everything else is.
  keepSnap moved = full;
  moved.BytesOut = 5000;
  moved.RingEnd = 5000;
  moved.Ring = base::toBytes("other");
  EXPECT_EQ(moved.sig(), full.sig());
  moved.Cols = 81;
  EXPECT_NE(moved.sig(), full.sig());

  for (const char* bad : {"", "[]", "{\"id\":-1}", "{\"cols\":70000}", "{\"ring\":\"@@\"}",
                          "{\"owner\":{\"Perms\":7}}", "{\"v\":"}) {
    EXPECT_FALSE(keepSnap::parse(bad)) << bad;
  }
}

TEST(KeepSnap, NamesAndOwners) {
  EXPECT_TRUE(keepNameOK("a"));
  EXPECT_TRUE(keepNameOK(std::string(32, 'Z')));
  EXPECT_FALSE(keepNameOK(std::string(33, 'Z')));
  EXPECT_FALSE(keepNameOK(""));
  EXPECT_FALSE(keepNameOK("a.b"));
  EXPECT_TRUE(keepNameOK("restored-123_X"));
  EXPECT_TRUE(keepOwner("0xABC", "0xabc"));
  EXPECT_FALSE(keepOwner("0xABC", "0xabd"));
  EXPECT_FALSE(keepOwner("0xABC", "0xABCD"));
}

// ---- The manager with stand-in kept processes --------------------------------------

class HandoverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& f : fakes_) f->end();
    if (m_) {
      // A manager that has handed over serves nothing more: its tasks end with the
      // shells (here, the stand-ins just ended).
      if (!handedOver_) m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s));
    }
  }
  int handoff() {
    handedOver_ = true;
    return m_->Handoff();
  }
  bool handedOver_ = false;

  void start(std::string wallet = kWallet, std::vector<FeaturePtr> features = {}) {
    ManagerConfig cfg;
    cfg.Audit = audit_.sink();
    cfg.Housekeeping = 1h;
    cfg.Scrollback = 64;
    cfg.Features = std::move(features);
    cfg.OwnerWallet = [wallet] { return wallet; };
    cfg.SpawnEnv = PTYEnvSpawner({"PS1=$ "});
    m_ = Manager::NewManager(std::move(cfg));
  }

  std::shared_ptr<FakeKept> fake(int pid) {
    fakes_.push_back(std::make_shared<FakeKept>(pid));
    return fakes_.back();
  }

  // Opens a session on p (or on a direct shell when p is null).
  std::uint32_t open(const std::string& name, ProcessPtr p) {
    std::lock_guard lk(m_->mu());
    BoundSpawner bound;
    if (p) bound = [p](const std::vector<std::string>&) -> SpawnResult { return p; };
    auto s = m_->spawnIn(name, 0, 80, 24, bound);
    EXPECT_TRUE(s) << s.error();
    if (!s) return 0;
    return m_->addSessionLocked(*s, ownerActor());
  }

  KeptSession kept(const std::shared_ptr<FakeKept>& p, std::string name, std::string state,
                   std::uint16_t cols = 80, std::uint16_t rows = 24) {
    KeptSession k;
    k.Proc = p;
    k.Name = std::move(name);
    k.Cols = cols;
    k.Rows = rows;
    k.State = base::toBytes(state);
    return k;
  }

  static std::string snapText(std::uint32_t id, std::string name, std::string wallet = kWallet,
                              std::string ring = "", std::uint64_t ringEnd = 0) {
    keepSnap s;
    s.ID = id;
    s.Name = std::move(name);
    s.Cols = 100;
    s.Rows = 30;
    s.CreatedWall = 1700000000000;
    s.Owner = ownerActor();
    s.OwnerWallet = std::move(wallet);
    if (ringEnd) {
      s.Full = true;
      s.RingEnd = ringEnd;
      s.Ring = base::toBytes(ring);
    }
    return s.json();
  }

  AuditLog audit_;
  std::shared_ptr<Manager> m_;
  std::vector<std::shared_ptr<FakeKept>> fakes_;
};

TEST_F(HandoverTest, SyncSendsASnapshotOnlyWhenItMatters) {
  start();
  auto p = fake(4100);
  const auto id = open("work", p);
  ASSERT_NE(id, 0u);
  m_->Sweep();
  ASSERT_TRUE(p->waitPuts(1));
  auto first = keepSnap::parse(p->putsNow()[0]);
  ASSERT_TRUE(first) << p->putsNow()[0];
  EXPECT_EQ(first->ID, id);
  EXPECT_EQ(first->Name, "work");
  EXPECT_FALSE(first->Full);
  EXPECT_EQ(first->OwnerWallet, kWallet);

  {
    std::lock_guard lk(m_->mu());
    auto s = m_->sessionLocked(id);
    s->bytesOut += 1000;
    s->bytesIn += 10;
    s->ring.append(base::asBytes("more output"));
  }
  m_->Sweep();  // counters only: nothing to send
  {
    std::lock_guard lk(m_->mu());
    m_->sessionLocked(id)->cols = 132;
  }
  m_->Sweep();
  ASSERT_TRUE(p->waitPuts(2));
  // The hand-over waits for sends in flight and then stores the full record: a send for
  // the counters would show as one more record.
  EXPECT_EQ(handoff(), 1);
  auto puts = p->putsNow();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(keepSnap::parse(puts[1])->Cols, 132);
  auto last = keepSnap::parse(puts[2]);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Full);
  EXPECT_EQ(base::toText(last->Ring), "more output");
  EXPECT_EQ(last->RingEnd, 11u);
  EXPECT_EQ(last->BytesOut, 1000u);
  EXPECT_EQ(p->killsNow(), 0);
  EXPECT_EQ(p->closesNow(), 0);
}

TEST_F(HandoverTest, HandoffEndsDirectShellsAndKeepsKeptOnes) {
  start();
  testsupport::ScopedEnv shell("SHELL", "/bin/sh");
  auto p = fake(4200);
  ASSERT_NE(open("kept", p), 0u);
  ASSERT_NE(open("direct", nullptr), 0u);
  EXPECT_EQ(handoff(), 1);
  EXPECT_TRUE(p->ReadStopped()->done());
  EXPECT_TRUE(audit_.sink_->has("event=handoff sessions=1 ended=1")) << audit_.sink_->text();
  EXPECT_FALSE(audit_.sink_->has("event=handoff_reader_not_paused"));
  EXPECT_EQ(p->killsNow(), 0);
  // The last record is the full one, and nothing is sent after the hand-over.
  const auto puts = p->putsNow();
  ASSERT_FALSE(puts.empty());
  EXPECT_TRUE(keepSnap::parse(puts.back())->Full);
  m_->Sweep();
  EXPECT_EQ(p->putsNow().size(), puts.size());
  // The kept shell lives on, and yet every task of the manager ends: the daemon that
  // handed over can exit at once.
  EXPECT_TRUE(m_->WaitTasks(5s));
  EXPECT_TRUE(p->Released());
  EXPECT_EQ(p->killsNow(), 0);
  EXPECT_EQ(p->closesNow(), 0);
}

TEST_F(HandoverTest, OversizedSnapshotIsStoredWithoutScrollback) {
  ManagerConfig cfg;
  cfg.Audit = audit_.sink();
  cfg.Housekeeping = 1h;
  cfg.Scrollback = 7 << 20;  // its base64 text alone passes the keeper's 8 MiB
  m_ = Manager::NewManager(std::move(cfg));
  auto p = fake(4400);
  const auto id = open("big", p);
  {
    std::lock_guard lk(m_->mu());
    m_->sessionLocked(id)->ring.append(base::Bytes(7 << 20, 'x'));
  }
  EXPECT_EQ(handoff(), 1);
  auto puts = p->putsNow();
  ASSERT_FALSE(puts.empty());
  EXPECT_LE(puts.back().size(), kKeepMaxState);
  auto last = keepSnap::parse(puts.back());
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->Full);
  EXPECT_TRUE(last->Ring.empty());
  EXPECT_EQ(last->Name, "big");
}

TEST_F(HandoverTest, HandoffWithoutSessions) {
  start();
  EXPECT_EQ(handoff(), 0);
  EXPECT_TRUE(audit_.sink_->has("event=handoff sessions=0 ended=0"));
}

TEST_F(HandoverTest, AdoptionRules) {
  start();
  auto existing = fake(4300);
  ASSERT_EQ(open("busy", existing), 1u);

  auto a = fake(5001), b = fake(5002), c = fake(5003), d = fake(5004), e = fake(5005),
       f = fake(5006), g = fake(5007);
  std::vector<KeptSession> offered;
  // Usable, with scrollback: adopted under its id, the ring rebuilt.
  offered.push_back(kept(a, "alpha", snapText(7, "alpha", kWallet, "0123456789", 1000)));
  // The same id again: adopted as a new session under the keeper's name.
  offered.push_back(kept(b, "beta", snapText(7, "beta")));
  // A snapshot name in use, and the keeper's name too: "restored-<pid>".
  offered.push_back(kept(c, "busy", snapText(9, "busy")));
  // No snapshot, an invalid name and no size: restored at 80 x 24.
  offered.push_back(kept(d, "bad.name", "", 0, 0));
  // Another owner: refused, killed and closed.
  offered.push_back(kept(e, "echo", snapText(12, "echo", "0x9999999999999999999999999999999999999999")));
  // The same owner in other letter case: adopted.
  offered.push_back(kept(f, "fox", snapText(20, "fox", "0xabcdef0123456789ABCDEF0123456789abcdef01")));
  // The id of an existing session: adopted anew under the keeper's name.
  offered.push_back(kept(g, "golf", snapText(1, "golf")));

  auto ids = m_->Adopt(std::move(offered));
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(ids[1], 20u);
  std::lock_guard lk(m_->mu());
  auto sa = m_->sessionLocked(7);
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->name, "alpha");
  EXPECT_EQ(sa->cols, 100);
  EXPECT_EQ(sa->ring.end(), 1000u);
  EXPECT_EQ(base::toText(sa->ring.held()), "0123456789");
  EXPECT_EQ(sa->owner.Wallet, kWallet);
  EXPECT_EQ(sa->createdWall, 1700000000000);

  std::map<std::string, std::uint32_t> byName;
  for (auto id : ids) byName[m_->sessionLocked(id)->name] = id;
  EXPECT_EQ(byName.count("fox"), 1u);
  ASSERT_EQ(byName.count("beta"), 1u);
  EXPECT_GT(byName["beta"], 20u);  // after the highest adopted id
  EXPECT_EQ(byName.count("restored-5003"), 1u);
  ASSERT_EQ(byName.count("restored-5004"), 1u);
  auto sd = m_->sessionLocked(byName["restored-5004"]);
  EXPECT_EQ(sd->cols, 80);
  EXPECT_EQ(sd->rows, 24);
  EXPECT_TRUE(sd->owner.Kind.empty());
  EXPECT_EQ(sd->ring.end(), 0u);
  EXPECT_EQ(byName.count("golf"), 1u);
  EXPECT_EQ(byName.count("echo"), 0u);
  EXPECT_TRUE(audit_.sink_->has("event=adopt_refused id=12 name=echo reason=owner_changed"));
  EXPECT_TRUE(audit_.sink_->has(
      "event=adopt id=7 name=alpha shell_pid=5001 scrollback=true attn_token=false exited=false"))
      << audit_.sink_->text();
}

TEST_F(HandoverTest, RefusedShellIsKilledAndClosed) {
  start();
  auto e = fake(5100);
  std::vector<KeptSession> offered;
  offered.push_back(kept(e, "echo", snapText(3, "echo", "0x9999999999999999999999999999999999999999")));
  EXPECT_TRUE(m_->Adopt(std::move(offered)).empty());
  auto until = Clock::now() + 15s;
  while (e->closesNow() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(e->killsNow(), 1);
  EXPECT_EQ(e->closesNow(), 1);
  EXPECT_EQ(m_->SessionCount(), 0);
}

// A feature with kept state per shell, as attention keeps its token: written into the
// snapshot's attention part, restored from it on adoption, a fresh one otherwise.
struct KeptToken {
  std::string token;
  std::string state;
};
class KeptTokenFeature : public FeatureOf<KeptToken> {
 public:
  FeatureInfo info() const override { return {}; }
  void keepLocked(const Manager& m, const Session& s, keepSnap& snap) override {
    EXPECT_TRUE(m.lockHeld());
    if (const KeptToken* t = part(s)) {
      keepAttnSnap a;
      a.Token = t->token;
      a.State = t->state == "waiting" ? "idle" : t->state;
      snap.Attn = a;
    }
  }
  void adoptedLocked(Manager& m, Session& s, const keepSnap& snap) override {
    EXPECT_TRUE(m.lockHeld());
    EXPECT_NE(s.id, 0u);
    EXPECT_FALSE(s.readerDone || s.waiterDone) << "before the session's tasks run";
    KeptToken& t = makePart(s);
    if (snap.Attn && !snap.Attn->Token.empty()) {
      t.token = snap.Attn->Token;
      t.state = snap.Attn->State;
    } else {
      t.token = "fresh";
      t.state = "idle";
    }
  }
  KeptToken* of(const Session& s) const { return part(s); }
};

TEST_F(HandoverTest, AdoptionHandsTheFeaturesTheirKeptParts) {
  auto tokens = std::make_shared<KeptTokenFeature>();
  start(kWallet, {tokens});
  keepSnap s;
  s.ID = 4;
  s.Name = "agent";
  s.Cols = 80;
  s.Rows = 24;
  s.Attn = keepAttnSnap{.Token = "feedface", .State = "working", .Agent = "codex", .Src = "", .Frozen = true, .Exited = false};
  auto p = fake(5200), q = fake(5201);
  std::vector<KeptSession> offered;
  offered.push_back(kept(p, "agent", s.json()));
  s.ID = 5;
  s.Name = "plain";
  s.Attn.reset();
  offered.push_back(kept(q, "plain", s.json()));
  auto ids = m_->Adopt(std::move(offered));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(audit_.sink_->has(
      "event=adopt id=4 name=agent shell_pid=5200 scrollback=false attn_token=true"))
      << audit_.sink_->text();
  EXPECT_TRUE(audit_.sink_->has(
      "event=adopt id=5 name=plain shell_pid=5201 scrollback=false attn_token=false"))
      << audit_.sink_->text();
  std::lock_guard lk(m_->mu());
  auto a = m_->sessionLocked(4);
  ASSERT_TRUE(a && tokens->of(*a));
  EXPECT_EQ(tokens->of(*a)->token, "feedface");
  EXPECT_EQ(tokens->of(*a)->state, "working");
  auto b = m_->sessionLocked(5);
  ASSERT_TRUE(b && tokens->of(*b));
  EXPECT_EQ(tokens->of(*b)->token, "fresh");
  // The feature's part goes into the next snapshot, as the feature writes it.
  tokens->of(*a)->state = "waiting";
  auto snap = m_->keepSnapLocked(*a, false);
  ASSERT_TRUE(snap.Attn);
  EXPECT_EQ(snap.Attn->Token, "feedface");
  EXPECT_EQ(snap.Attn->State, "idle");
}

TEST_F(HandoverTest, WithoutFeaturesAKeptPartIsDropped) {
  start();
  keepSnap s;
  s.ID = 4;
  s.Name = "agent";
  s.Cols = 80;
  s.Rows = 24;
  s.Attn = keepAttnSnap{.Token = "feedface", .State = "working", .Agent = "", .Src = "", .Frozen = false, .Exited = false};
  std::vector<KeptSession> offered;
  offered.push_back(kept(fake(5300), "agent", s.json()));
  ASSERT_EQ(m_->Adopt(std::move(offered)).size(), 1u);
  std::lock_guard lk(m_->mu());
  auto a = m_->sessionLocked(4);
  ASSERT_TRUE(a);
  EXPECT_FALSE(m_->keepSnapLocked(*a, false).Attn) << "no feature keeps it";
}

// ---- The whole road, with a daemon process and a real keeper ----------------------

constexpr const char* kNames[] = {"alpha", "beta", "gamma"};

std::atomic<bool> gHandoff{false};

// The daemon role: three sessions through the keeper; on SIGUSR2 the hand-over, the
// sessions as they were handed over written to "handed", and the exit.
TEST(HandoverHelper, Daemon) {
  const char* dirEnv = std::getenv("MG_HO_DIR");
  if (!dirEnv) GTEST_SKIP() << "runs only as a helper process";
  const std::string dir = dirEnv, exe = std::getenv("MG_HO_EXE"),
                    out = std::getenv("MG_HO_OUT");
  struct sigaction sa {};
  sa.sa_handler = [](int) { gHandoff.store(true); };
  ::sigaction(SIGUSR2, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto log = std::make_shared<LogSink>();
  auto opts = testing::keepTestOptions(dir, exe, "test-1", log);
  opts.Logf = [](const std::string& l) { std::cerr << "daemon: " << l << std::endl; };
  auto client = EnsureKeeper(opts);
  ASSERT_TRUE(client) << client.error();
  auto link = std::make_shared<KeepLink>(opts, *client);

  ManagerConfig cfg;
  cfg.Audit = [](std::string_view l) { std::cerr << "audit: " << l << std::endl; };
  cfg.Housekeeping = 100ms;
  cfg.SpawnEnv = link->EnvSpawner({"PS1=$ "});
  cfg.OwnerWallet = [] { return std::string(kWallet); };
  auto m = Manager::NewManager(std::move(cfg));
  std::vector<std::uint32_t> ids;
  for (const char* name : kNames) {
    std::lock_guard lk(m->mu());
    auto s = m->spawnIn(name, 0, 80, 24);
    ASSERT_TRUE(s) << s.error();
    ASSERT_NE(asKeptProcess((*s)->proc), nullptr);
    ids.push_back(m->addSessionLocked(*s, ownerActor()));
  }
  std::map<std::uint32_t, ProcessPtr> procs;
  {
    std::lock_guard lk(m->mu());
    for (auto id : ids) procs[id] = m->sessionLocked(id)->proc;
  }
  for (auto& [id, p] : procs) {
    ASSERT_TRUE(p->Write(base::asBytes("echo ready-$MOSSGATE_TERM_SESSION pid=$$; sleep 1000\n")));
  }
  // Wait until every ring holds the shell's line.
  auto until = Clock::now() + 30s;
  for (;;) {
    int ready = 0;
    {
      std::lock_guard lk(m->mu());
      for (auto& [id, p] : procs) {
        auto s = m->sessionLocked(id);
        std::string want = "ready-" + s->name + " pid=" + std::to_string(p->Pid()) + "\r\n";
        if (base::toText(s->ring.held()).find(want) != std::string::npos) ++ready;
      }
    }
    if (ready == 3) break;
    ASSERT_LT(Clock::now(), until) << "shells did not start";
    std::this_thread::sleep_for(10ms);
  }
  std::ofstream(out + "/ready.tmp") << ::getpid();
  std::filesystem::rename(out + "/ready.tmp", out + "/ready");

  until = Clock::now() + 60s;
  while (!gHandoff.load()) {
    ASSERT_LT(Clock::now(), until) << "no SIGUSR2";
    std::this_thread::sleep_for(10ms);
  }
  const int n = m->Handoff();
  base::Json j = base::Json::object();
  j["count"] = n;
  base::Json ss = base::Json::array();
  {
    std::lock_guard lk(m->mu());
    for (auto id : ids) {
      auto s = m->sessionLocked(id);
      base::Json e = base::Json::object();
      e["id"] = id;
      e["name"] = s->name;
      e["pid"] = s->proc->Pid();
      e["ring"] = base::encodeBase64(base::ByteView(s->ring.held()), base::Base64::Std);
      e["end"] = s->ring.end();
      ss.push_back(std::move(e));
    }
  }
  j["sessions"] = std::move(ss);
  std::ofstream(out + "/handed.tmp") << base::marshalJSON(j);
  std::filesystem::rename(out + "/handed.tmp", out + "/handed");
  std::cerr.flush();
  // The daemon ends here, as the real one does after a hand-over: the shells stay.
  std::_Exit(0);
}

std::string commOf(int pid) {
  std::string c = testsupport::readText("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

TEST(HandoverProcesses, NextDaemonAdoptsKeptShellsWithTheirScrollback) {
  if (::geteuid() == 0) GTEST_SKIP() << "the keeper refuses root";
  testsupport::TempDir tmp;
  testsupport::ScopedEnv shell("SHELL", "/bin/sh");
  const std::string dir = tmp.str() + "/state", out = tmp.str() + "/out";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  const std::string exe = tmp.str() + "/keeper-program";
  testing::writeKeeperProgram(exe, "test-1");
  auto stopKeeper = base::Defer([&] { testing::stopTestKeeper(dir); });

  {
    termhost::testing::HelperProcess daemon(
        "HandoverHelper.Daemon", {{"MG_HO_DIR", dir}, {"MG_HO_EXE", exe}, {"MG_HO_OUT", out}},
        tmp.str() + "/daemon.log");
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(termhost::testing::waitForFile(out + "/ready", 60s)) << testsupport::readText(tmp.str() + "/daemon.log");
    const int pid = std::stoi(testsupport::readText(out + "/ready"));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_EQ(daemon.wait(60s), 0) << testsupport::readText(tmp.str() + "/daemon.log");
  }
  auto handed = base::parseJSON(testsupport::readText(out + "/handed"));
  ASSERT_TRUE(handed) << testsupport::readText(tmp.str() + "/daemon.log");
  EXPECT_EQ((*handed)["count"].get<int>(), 3) << testsupport::readText(tmp.str() + "/daemon.log");

  // The next daemon: this process.
  auto log = std::make_shared<LogSink>();
  auto opts = testing::keepTestOptions(dir, exe, "test-1", log);
  auto client = EnsureKeeper(opts);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->Hello().Entries, 3);
  EXPECT_FALSE(log->has("event=keeper_started"));  // the same keeper
  auto listed = (*client)->List();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  auto link = std::make_shared<KeepLink>(opts, *client);

  AuditLog audit;
  ManagerConfig cfg;
  cfg.Audit = audit.sink();
  cfg.Housekeeping = 1h;
  cfg.SpawnEnv = link->EnvSpawner({"PS1=$ "});
  cfg.OwnerWallet = [] { return std::string(kWallet); };
  auto m = Manager::NewManager(std::move(cfg));
  auto ids = m->Adopt(std::move(*listed));
  ASSERT_EQ(ids.size(), 3u) << audit.sink_->text();

  std::map<std::string, std::pair<std::uint32_t, int>> shells;  // name -> id, pid
  {
    std::lock_guard lk(m->mu());
    for (const auto& e : (*handed)["sessions"]) {
      const auto id = e["id"].get<std::uint32_t>();
      auto s = m->sessionLocked(id);
      ASSERT_TRUE(s) << "session " << id << " not adopted";
      EXPECT_EQ(s->name, e["name"].get<std::string>());
      EXPECT_EQ(s->proc->Pid(), e["pid"].get<int>());
      EXPECT_NE(asKeptProcess(s->proc), nullptr);
      EXPECT_EQ(s->ring.end(), e["end"].get<std::uint64_t>());
      EXPECT_EQ(base::encodeBase64(base::ByteView(s->ring.held()), base::Base64::Std),
                e["ring"].get<std::string>())
          << s->name;
      EXPECT_EQ(s->owner.Wallet, kWallet);
      shells[s->name] = {id, s->proc->Pid()};
    }
  }
  ASSERT_EQ(shells.size(), 3u);
  // Each shell still runs its sleep (on a loaded machine the shell may still be starting
  // it: its child is named after the shell until the exec).
  for (auto& [name, ip] : shells) {
    const int pid = ip.second;
    EXPECT_TRUE(testsupport::eventually([&] {
      for (int member : sessionMembers(pid))
        if (commOf(member) == "sleep") return true;
      return false;
    })) << name;
  }

  // A client attached now sees the old output replayed and the same shell answering.
  {
    testsupport::Controller ctl;
    auto c = Client::NewClientAs(m, "c1", ctl.sendFn(), ownerActor());
    ASSERT_TRUE(c);
    ClientPtr cl = *c;
    ctl.bind([cl](const Frame& f) -> std::string {
      auto r = cl->HandleFrame(f);
      if (r) return {};
      cl->ProtocolError(r.error());
      return r.error();
    });
    ctl.setAutoAck(true);
    const auto [id, pid] = shells["beta"];
    ASSERT_EQ(ctl.attach("beta"), "");
    auto at = ctl.reply(10s);
    ASSERT_TRUE(at && at->Type == kFrameAck);
    EXPECT_TRUE(ctl.waitOutput(id, "ready-beta pid=" + std::to_string(pid), 15s)) << ctl.output(id);
    ASSERT_EQ(ctl.type(id, "\x03"), "");
    ASSERT_EQ(ctl.type(id, "echo again-$$\n"), "");
    EXPECT_TRUE(ctl.waitOutput(id, "again-" + std::to_string(pid), 15s)) << ctl.output(id);
    cl->Close();
  }

  m->Stop();
  EXPECT_TRUE(m->WaitTasks(30s));
  for (auto& [name, ip] : shells) EXPECT_FALSE(processAlive(ip.second)) << name;
}

}  // namespace
}  // namespace mossgate::termhost
