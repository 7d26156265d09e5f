// Fixture pieces of the attention state's tests: a manager with the attention feature on
// a settable clock, sessions whose shells are quiet stand-ins (or real PTY shells), and
// hook events sent with a session's token.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost::testing {

// The wallet of the fixture's owner.
inline constexpr const char* kFixtureOwner = "0x00000000000000000000000000000000000000a1";

class AttnFixture : public ::testing::Test {
 protected:
  ~AttnFixture() override { stop(); }

  // Starts a manager with the feature; tune adjusts the attention settings first.
  void start(const std::function<void(AttnConfig&)>& tune = nullptr, std::string sock = {},
             EnvSpawner spawn = nullptr) {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);  // ticks come from the test
    cfg.OnChange = [this] { ++changes_; };
    if (tune) tune(cfg);
    // Owner control follows the report key's wallet: the fixture owner's.
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kFixtureOwner;
      return k;
    };
    f_ = std::make_shared<AttnFeature>(cfg, std::move(sock), std::move(co));
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = std::move(spawn);
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
  }

  void stop() {
    if (!m_) return;
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(std::chrono::seconds(20)));
    m_.reset();
  }

  // A session with a quiet stand-in shell (or the configured spawner when real).
  SessionPtr open(const std::string& name, std::shared_ptr<QuietProc> p = nullptr, bool real = false) {
    std::lock_guard lk(m_->mu());
    if (!p && !real) p = std::make_shared<QuietProc>();
    BoundSpawner bound;
    if (!real) bound = [p](const std::vector<std::string>&) -> SpawnResult { return p; };
    auto s = m_->spawnIn(name, 0, 80, 24, bound);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    m_->addSessionLocked(*s, owner);
    return *s;
  }

  template <class F>
  auto locked(F fn) {
    std::lock_guard lk(m_->mu());
    return fn();
  }

  // A copy of the session's attention state.
  attnSess state(const SessionPtr& s) {
    return locked([&] {
      const attnSess* a = f_->stateLocked(*s);
      return a ? *a : attnSess{};
    });
  }

  HookEvent event(const SessionPtr& s, std::string ev, std::string agent = "claude",
                  std::string ntype = {}) {
    HookEvent e;
    e.Session = s->name;
    e.Token = state(s).token;
    e.Agent = std::move(agent);
    e.Event = std::move(ev);
    e.NType = std::move(ntype);
    return e;
  }

  AttnHookResult hook(const HookEvent& e) { return f_->attnHookEvent(*m_, e); }

  std::vector<std::string> auditLines() {
    std::lock_guard lk(auditMu_);
    return audit_;
  }

  AttnFakeClock clock_;
  std::atomic<int> changes_{0};
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
};

}  // namespace mossgate::termhost::testing
