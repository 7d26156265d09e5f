// The phone's monitor request through a manager with the attention feature: fake phones
// (the test controller joined as clients) send 0x40 and read the 0xC0 reply.
#include "pkg/termhost/assist/monitor_req.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/test_phone.h"
#include "test/support/controller.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
constexpr char kOwner[] = "0x00000000000000000000000000000000000000a1";

class AttnMonReq : public ::testing::Test {
 protected:
  void SetUp() override {
    AttnMonConfig cfg;
    cfg.Settings = [this] {
      std::lock_guard lk(setMu_);
      return settings_;
    };
    cfg.Mem = [] { return agentmon::Mem{8ULL << 30, 4ULL << 30, "normal"}; };
    cfg.Procs = [] { return std::vector<agentmon::Proc>{}; };
    src_.manager = [this] { return m_.get(); };
    src_.feature = [this] { return f_.get(); };
    src_.maxAgents = [] { return std::int64_t{2}; };
    mon_ = std::make_shared<AttnMon>(std::move(cfg), attnMonHooks(src_));
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kOwner;
      return k;
    };
    installAttnMon(mon_, src_, co);
    AttnConfig ac;
    ac.Tick = std::chrono::milliseconds(-1);
    f_ = std::make_shared<AttnFeature>(ac, "", std::move(co));
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(setMu_);
      audit_.emplace_back(line);
    };
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
  }
  void TearDown() override {
    phones_.clear();
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(20s));
  }
  testing::PhoneLink& phone(Actor a) {
    phones_.push_back(testing::newPhone<testing::PhoneLink>(m_, "p" + std::to_string(phones_.size()), a,
                                                           testing::OnRefused::keep));
    return *phones_.back();
  }
  static Actor owner() { return testing::walletActor(kOwner); }
  // Sends the request and returns the reply's JSON, or "error:<text>" for an error frame.
  std::string ask(testing::PhoneLink& p, base::Bytes payload = {kMonReq}, std::uint32_t session = 0) {
    p.ctl.send(kFrameAttn, 0, session, payload);
    auto f = p.ctl.waitFrame(
        [](const Frame& f) {
          return f.Type == kFrameError || (f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kMonRes);
        },
        10s);
    if (!f) return "<none>";
    if (f->Type == kFrameError) {
      auto r = DecodeErrorReport(f->Payload);
      return "error:" + (r ? r->Text : std::string("?"));
    }
    return std::string(f->Payload.begin() + 1, f->Payload.end());
  }

  std::mutex setMu_;
  AttnSettings settings_;
  std::vector<std::string> audit_;
  AttnMonSources src_;
  std::shared_ptr<AttnMon> mon_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::vector<std::unique_ptr<testing::PhoneLink>> phones_;
};

TEST_F(AttnMonReq, MalformedRequestsGetTheErrorFrame) {
  auto& p = phone(owner());
  EXPECT_EQ(ask(p, {kMonReq}, 1), "error:attn");
  EXPECT_EQ(ask(p, {kMonReq, 0}), "error:attn");
}

TEST_F(AttnMonReq, OffAndNotPermitted) {
  auto& p = phone(owner());
  EXPECT_EQ(ask(p), R"({"v":1,"err":"off","monitor":false,"agents":[],"running":0})");

  Actor cli;
  cli.Kind = std::string(kActorCli);
  cli.DelegID = "d1";
  auto& c = phone(cli);
  EXPECT_EQ(ask(c), R"({"v":1,"err":"not_permitted","monitor":false,"agents":[],"running":0})");
  std::lock_guard lk(setMu_);
  ASSERT_FALSE(audit_.empty());
  EXPECT_EQ(audit_.back().rfind("event=attn_mon_refused client=p1 ", 0), 0u) << audit_.back();
  EXPECT_TRUE(audit_.back().ends_with(" reason=not_permitted")) << audit_.back();
}

TEST_F(AttnMonReq, ASampleWithUsageOnAndTheCapabilityWord) {
  {
    std::lock_guard lk(setMu_);
    settings_.Monitor = true;
    settings_.Usage = true;  // no home: no summary
  }
  mon_->Step(base::SysTime(std::chrono::seconds(1'800'000'000)));
  auto& p = phone(owner());
  EXPECT_EQ(ask(p), R"({"v":1,"at":1800000000000,"monitor":true,"mem":{"total":8589934592,"avail":4294967296,)"
                    R"("level":"normal"},"agents":[],"max_agents":2,"running":0,"sources":["claude","codex"]})");
  std::lock_guard lk(m_->mu());
  EXPECT_NE(m_->capsLocked().find(";attnmon=1"), std::string::npos);
}

}  // namespace
}  // namespace mossgate::termhost
