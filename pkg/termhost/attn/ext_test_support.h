// Tests only: the fixture of the external sessions' tests, a manager with the attention
// feature and its external table on a fake clock, owner clients whose inbox view the
// test sets, and a report key of kExtWallet. Features above the core (stall supervision)
// add themselves through extras() and bindExtras().
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/ext.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kExtTok = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kExtWallet = "0x1111111111111111111111111111111111111111";

// A manager with the attention feature and its external table on a fake clock, owner
// clients whose inbox view the test sets (the inbox's part), a report key of kExtWallet.
class ExtTest : public ::testing::Test {
 protected:
  ~ExtTest() override { stop(); }

  // Features above the core that a test installs beside the external table, and their
  // binding to the feature once it exists.
  virtual void extras(AttnCallouts&) {}
  virtual void bindExtras() {}

  void start(int maxSessions = 8, const std::function<void(AttnConfig&)>& tune = nullptr,
             std::string sock = {}) {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.Enabled = [this] { return enabled_.load(); };
    cfg.PushPath = [this] { return push_.load(); };
    if (tune) tune(cfg);
    AttnExtConfig xc;
    xc.Key = [this]() -> std::optional<AttnKeyInfo> {
      if (!haveKey_) return std::nullopt;
      AttnKeyInfo k;
      k.Wallet = std::string(kExtWallet);
      return k;
    };
    xc.Watch = [this](const ManagedClient& c) {
      auto it = watch_.find(c.id());
      return it == watch_.end() ? AttnWatch{} : it->second;
    };
    xc.Seed = [] { return 0x12345678u; };
    ext_ = std::make_shared<AttnExt>(std::move(xc));
    AttnCallouts co = AttnExt::wire(ext_);
    extras(co);
    f_ = std::make_shared<AttnFeature>(cfg, std::move(sock), std::move(co));
    ext_->bind(*f_);
    bindExtras();
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.MaxSessions = maxSessions;
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
    ext_->SetAttnHookToken(*m_, std::string(kExtTok));
  }

  void stop() {
    for (auto& c : clients_) c->Close();
    clients_.clear();
    if (!m_) return;
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(std::chrono::seconds(20)));
    m_.reset();
  }

  // An owner client (wallet kExtWallet); its inbox view is set by view().
  std::shared_ptr<Client> owner(std::string wallet = std::string(kExtWallet)) {
    Actor a;
    a.Kind = std::string(kActorWallet);
    a.Wallet = std::move(wallet);
    auto c = Client::NewClientAs(m_, "phone", [](base::ByteView) -> std::expected<void, std::string> {
      return {};
    }, a);
    EXPECT_TRUE(c);
    clients_.push_back(*c);
    return *c;
  }
  void view(const std::shared_ptr<Client>& c, bool subscribed, bool visible) {
    std::lock_guard lk(m_->mu());
    watch_[c->id()] = AttnWatch{subscribed, visible, clock_.now() + 45s};
    f_->attnChangedLocked(*m_);
  }

  HookEvent ev(std::string event, std::string key, std::string agent = "claude") {
    HookEvent e;
    e.Ext = true;
    e.Token = std::string(kExtTok);
    e.Agent = std::move(agent);
    e.Event = std::move(event);
    e.Key = std::move(key);
    return e;
  }
  AttnHookResult hook(const HookEvent& e) { return f_->attnHookEvent(*m_, e); }

  template <class F>
  auto locked(F fn) {
    std::lock_guard lk(m_->mu());
    return fn();
  }
  std::size_t count() { return locked([&] { return ext_->tableLocked().size(); }); }
  std::optional<attnExtSess> entry(std::string_view agent, std::string_view key) {
    return locked([&]() -> std::optional<attnExtSess> {
      attnExtSess* e = ext_->findKeyLocked(attnExtKey(attnAgent(agent), key));
      if (!e) return std::nullopt;
      return *e;
    });
  }
  void tick() { f_->AttnTick(*m_); }

  SessionPtr openOwn(const std::string& name) {
    std::lock_guard lk(m_->mu());
    auto p = std::make_shared<QuietProc>();
    BoundSpawner bound = [p](const std::vector<std::string>&) -> SpawnResult { return p; };
    auto s = m_->spawnIn(name, 0, 80, 24, bound);
    EXPECT_TRUE(s);
    Actor o;
    o.Kind = std::string(kActorWallet);
    m_->addSessionLocked(*s, o);
    return *s;
  }

  AttnFakeClock clock_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> push_{false};
  bool haveKey_ = true;
  std::map<std::uint64_t, AttnWatch> watch_;
  std::shared_ptr<AttnExt> ext_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace mossgate::termhost::testing
