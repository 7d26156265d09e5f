// The phone's AI help through a manager with the attention feature: fake phones (the test
// controller joined as clients) send 0x5a and read the 0xda replies. The model call and
// the diagnosis runner are fakes unless a test says otherwise; the clock is the test's.
#include "pkg/termhost/assist/ai_help.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/aiassist/ask.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/share/rec.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;
using namespace std::chrono_literals;
constexpr char kOwner[] = "0x00000000000000000000000000000000000000a1";

struct FakeKeys final : aicu::KeyStore {
  std::optional<std::string> key;
  std::expected<void, std::string> Clear() const override { return {}; }
  std::expected<std::optional<std::string>, std::string> Get() const override { return key; }
  std::expected<void, std::string> Set(std::string_view) const override { return {}; }
};

class AttnAiReq : public ::testing::Test {
 protected:
  void SetUp() override { build(true); }
  void build(bool withCfg) {
    if (withCfg) {
      cfg_ = std::make_shared<AttnAiConfig>();
      cfg_->On = [this] { return on_.load(); };
      keys_ = std::make_shared<FakeKeys>();
      keys_->key = "sk-ant-test";
      cfg_->Store = keys_;
      cfg_->Settings = [this] {
        std::lock_guard lk(mu_);
        return settings_;
      };
      cfg_->Ask = [this](const base::ContextPtr&, const aicu::Settings&, std::string_view,
                         const aiassist::Request& q) {
        std::unique_lock lk(mu_);
        asked_.push_back(q);
        cv_.wait(lk, [this] { return !hold_; });
        return answer_;
      };
      cfg_->Run = [](const base::ContextPtr&, const std::string& prog, const std::vector<std::string>&) {
        return AiRunOut{prog + " output\n", ""};
      };
      cfg_->Now = [this] { return base::SysTime(std::chrono::seconds(1'800'000'000)) + skew_.load(); };
      cfg_->GOOS = "linux";
      cfg_->LogPath = (tmp_ / "host.log").string();
    }
    src_.feature = [this] { return f_.get(); };
    src_.recOnLocked = [this](const Manager&) { return recOn_.load(); };
    src_.recHome = [this]() -> std::expected<std::string, std::string> { return tmp_.str(); };
    src_.secLogLocked = [this](const Manager&) -> AttnAiSources::LogFn {
      if (!security_) return {};
      return [](std::size_t n) -> std::expected<std::vector<std::string>, std::string> {
        EXPECT_EQ(n, 100u);
        return std::vector<std::string>{R"({"event":"b"})", R"({"event":"a"})"};
      };
    };
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kOwner;
      return k;
    };
    installAttnAi(cfg_, src_, co);
    AttnConfig ac;
    ac.Tick = std::chrono::milliseconds(-1);
    f_ = std::make_shared<AttnFeature>(ac, "", std::move(co));
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      audit_.emplace_back(line);
    };
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
  }
  void TearDown() override {
    release();
    phones_.clear();
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(20s));
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  testing::PhoneLink& phone(Actor a = testing::walletActor(kOwner)) {
    phones_.push_back(testing::newPhone<testing::PhoneLink>(m_, "p" + std::to_string(phones_.size()), a,
                                                           testing::OnRefused::keep));
    return *phones_.back();
  }
  void send(testing::PhoneLink& p, const Json& req, std::uint32_t session = 0) {
    const std::string body = base::marshalJSON(req);
    base::Bytes payload{kAiReq};
    payload.insert(payload.end(), body.begin(), body.end());
    p.ctl.send(kFrameAttn, 0, session, payload);
  }
  // The next reply (its JSON), or {"error": text} for an error frame.
  Json next(testing::PhoneLink& p) {
    auto f = p.ctl.waitFrame(
        [](const Frame& f) {
          return f.Type == kFrameError || (f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAiRes);
        },
        10s);
    if (!f) return Json("<none>");
    if (f->Type == kFrameError) {
      auto r = DecodeErrorReport(f->Payload);
      return Json{{"error", r ? r->Text : std::string("?")}};
    }
    EXPECT_LE(f->Payload.size(), kAiFrameMax);
    return Json::parse(std::string(f->Payload.begin() + 1, f->Payload.end()));
  }
  Json call(testing::PhoneLink& p, Json req, std::uint32_t session = 0) {
    if (!req.contains("v")) req["v"] = 1;
    if (!req.contains("req")) req["req"] = "00112233445566ff";
    send(p, req, session);
    return next(p);
  }
  std::string gather(testing::PhoneLink& p) {
    Json r = call(p, {{"op", "diag"}, {"items", {"disk"}}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.value("gid", "");
  }
  std::size_t auditCount(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const std::string& l : audit_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string lastAudit() {
    std::lock_guard lk(mu_);
    return audit_.empty() ? std::string() : audit_.back();
  }

  testsupport::TempDir tmp_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<aiassist::Request> asked_;
  aiassist::AskResult answer_{aiassist::Answer{"The build failed.", "claude-x", 120, 30}, ""};
  aicu::Settings settings_;
  std::shared_ptr<FakeKeys> keys_;
  std::vector<std::string> audit_;
  std::atomic<bool> on_{true};
  std::atomic<bool> recOn_{true};
  bool security_ = true;
  std::atomic<std::chrono::seconds> skew_{0s};
  std::shared_ptr<AttnAiConfig> cfg_;
  AttnAiSources src_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::vector<std::unique_ptr<testing::PhoneLink>> phones_;
};

TEST_F(AttnAiReq, GatesInTheirOrder) {
  auto& p = phone();
  // Unreadable requests, another version, a session or a bad id: only the error frame.
  EXPECT_EQ(call(p, {{"v", 2}, {"op", "status"}}), (Json{{"error", "attn ai"}}));
  EXPECT_EQ(call(p, {{"op", "status"}}, 1), (Json{{"error", "attn ai"}}));
  EXPECT_EQ(call(p, {{"op", "status"}, {"req", "00112233445566FF"}}), (Json{{"error", "attn ai"}}));
  EXPECT_EQ(call(p, {{"op", "diag"}, {"items", "disk"}}), (Json{{"error", "attn ai"}}));
  EXPECT_EQ(auditCount("event=attn_ai "), 0u);

  Json bad = call(p, {{"op", "Summary"}});
  EXPECT_EQ(bad, Json::parse(R"({"v":1,"req":"00112233445566ff","op":"bad","ok":false,"err":"bad_request"})"));
  EXPECT_EQ(lastAudit(), "event=attn_ai op=bad client=p0 reason=bad_request");

  Actor cli;
  cli.Kind = std::string(kActorCli);
  cli.DelegID = "d1";
  auto& c = phone(cli);
  EXPECT_EQ(call(c, {{"op", "Summary"}})["err"], "not_permitted");
  EXPECT_EQ(lastAudit(), "event=attn_ai op=bad client=p1 reason=not_permitted");

  on_ = false;
  EXPECT_EQ(call(p, {{"op", "Summary"}})["err"], "off");
  EXPECT_EQ(call(p, {{"op", "status"}})["err"], "off");
  std::lock_guard lk(m_->mu());
  EXPECT_EQ(m_->capsLocked().find("attnai"), std::string::npos);
}

TEST_F(AttnAiReq, NotSupportedWithoutAConfigurationAndTheCapability) {
  {
    (void)phone();
    std::lock_guard lk(m_->mu());
    EXPECT_TRUE(m_->capsLocked().ends_with(";attnai=1")) << m_->capsLocked();
  }
  TearDown();
  phones_.clear();
  cfg_.reset();
  build(false);
  auto& p = phone();
  EXPECT_EQ(call(p, {{"op", "status"}})["err"], "not_supported");
}

TEST_F(AttnAiReq, RateLimitsCountOnlyAdmittedRequests) {
  auto& p = phone();
  // Six counted requests in a minute, failures included; status and drop never count.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(call(p, {{"op", "summary"}})["err"], "no_source") << i;
  EXPECT_EQ(call(p, {{"op", "summary"}})["err"], "rate");
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", "0011223344556677"}})["err"], "rate");
  EXPECT_EQ(call(p, {{"op", "status"}}).value("ok", false), true);
  EXPECT_EQ(call(p, {{"op", "drop"}, {"gid", "x"}}).value("ok", false), true);
  EXPECT_EQ(lastAudit(), "event=attn_ai op=drop client=p0 bytes=0 count=0");
  skew_ = 61s;
  EXPECT_EQ(call(p, {{"op", "summary"}})["err"], "no_source");

  // Twenty asks an hour, failed ones too; the minute window moves on meanwhile.
  int asks = 0;
  for (int minute = 2; asks < 20; ++minute) {
    skew_ = std::chrono::seconds(61 * minute);
    for (int i = 0; i < 6 && asks < 20; ++i, ++asks)
      EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", "0011223344556677"}})["err"], "gone");
  }
  skew_ = skew_.load() + 61s;
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", "0011223344556677"}})["err"], "rate");
  EXPECT_EQ(call(p, {{"op", "diag"}, {"items", {"disk"}}}).value("ok", false), true);
  skew_ = 3800s;  // the hour began with the first ask, at 122 s
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", "0011223344556677"}})["err"], "gone");
}

TEST_F(AttnAiReq, StoreExpiresEvictsAndServesOneAskAtATime) {
  auto& p = phone();
  const std::string first = gather(p);
  ASSERT_EQ(first.size(), 16u);
  // An ask 601 s later finds nothing.
  skew_ = 601s;
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", first}, {"problem", "slow"}})["err"], "gone");

  // A fifth gather evicts the oldest of four.
  std::vector<std::string> gids;
  for (int i = 0; i < 5; ++i) {
    skew_ = std::chrono::seconds(700 + i);
    gids.push_back(gather(p));
  }
  skew_ = 800s;
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", gids[0]}, {"problem", "x"}})["err"], "gone");

  // One model call at a time; the next runs once the first has finished.
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  send(p, {{"v", 1}, {"req", "00000000000000a1"}, {"op", "ask"}, {"gid", gids[1]}, {"problem", "why?"}});
  // The first call is admitted once it holds the slot.
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto isBusy = [this] {
    std::lock_guard lk(cfg_->mu);
    return cfg_->busy;
  };
  while (!isBusy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(isBusy());
  Json busy = call(p, {{"op", "ask"}, {"gid", gids[2]}, {"problem", "and?"}});
  EXPECT_EQ(busy["err"], "busy");
  release();
  Json done = next(p);
  EXPECT_EQ(done["req"], "00000000000000a1");
  EXPECT_EQ(done["text"], "The build failed.");
  EXPECT_EQ(done["model"], "claude-x");
  EXPECT_EQ(done["in"], 120);
  EXPECT_EQ(done["out"], 30);
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", gids[2]}, {"problem", "and?"}}).value("ok", false), true);

  // A dropped text is gone; dropping again is no error.
  EXPECT_EQ(call(p, {{"op", "drop"}, {"gid", gids[2]}}).value("ok", false), true);
  EXPECT_EQ(call(p, {{"op", "drop"}, {"gid", gids[2]}}).value("ok", false), true);
  skew_ = 900s;
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", gids[2]}, {"problem", "x"}})["err"], "gone");
}

TEST_F(AttnAiReq, ProblemTexts) {
  auto& p = phone();
  const std::string diag = gather(p);
  skew_ = 61s;
  Json sum = call(p, {{"op", "summary"}, {"audit", true}});
  ASSERT_EQ(sum.value("ok", false), true) << sum.dump();
  const std::string summary = sum["gid"];
  // A blank problem is sent for a summary (no question block), refused for a diagnosis.
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", diag}, {"problem", "  \n"}})["err"], "bad_request");
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", summary}, {"problem", "  "}}).value("ok", false), true);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].User.find("<question>"), std::string::npos);
    EXPECT_EQ(asked_[0].System, std::string(kAiSummaryPrompt));
  }
  skew_ = 122s;
  struct Case {
    std::string problem;
    bool ok;
  };
  std::string e2000;
  for (int i = 0; i < 2000; ++i) e2000 += "\xC3\xA9";  // é
  const Case cases[] = {
      {e2000, true}, {e2000 + "x", false}, {"esc \x1b[31m", false}, {"bad \xff", false}, {"c1 \xC2\x85", false},
      {"tab\tand\nline", true},
  };
  for (const auto& c : cases) EXPECT_EQ(aiProblemOK(c.problem).empty(), c.ok) << c.problem.size();
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", summary}, {"problem", e2000 + "x"}})["err"], "bad_request");
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", summary}, {"problem", "esc \x1b"}})["err"], "bad_request");
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", "0011"}, {"problem", "x"}})["err"], "bad_request");
  EXPECT_EQ(call(p, {{"op", "ask"}, {"gid", diag}, {"problem", e2000}, {"lang", "zh-Hant"}}).value("ok", false), true);
  std::lock_guard lk(mu_);
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_TRUE(asked_[1].User.ends_with("Answer in Traditional Chinese.")) << asked_[1].User.size();
  EXPECT_EQ(asked_[1].System, std::string(kAiDiagPrompt));
}

TEST_F(AttnAiReq, SummarySources) {
  auto& p = phone();
  const std::string folder = recFolder(tmp_.str());
  ASSERT_FALSE(folder.empty());
  const std::string name = "20261218-101500-00aa11bb.cast";
  {
    std::ofstream o(std::filesystem::path(folder) / name, std::ios::binary);
    o << R"({"version":2,"width":80,"height":24,"title":"build"})" << "\n"
      << R"([0.1,"o","\u001b[32mok\u001b[0m token=sk-ant-api03-)" << std::string(40, 'A') << R"(\r\n"])" << "\n";
  }
  Json r = call(p, {{"op", "summary"}, {"rec", name}, {"audit", true}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  const std::string text = r["text"];
  EXPECT_TRUE(text.starts_with("## Terminal output of session \"build\" (last part)\nok token=")) << text;
  EXPECT_EQ(text.find("sk-ant-api03-AAAA"), std::string::npos) << text;
  EXPECT_GE(r.value("redacted", 0), 1);
  EXPECT_TRUE(text.ends_with("## Session audit log (newest first)\n{\"event\":\"b\"}\n{\"event\":\"a\"}\n")) << text;
  EXPECT_EQ(lastAudit(), "event=attn_ai op=summary client=p0 bytes=" + std::to_string(text.size()) +
                             " count=" + std::to_string(r.value("redacted", 0)));

  EXPECT_EQ(call(p, {{"op", "summary"}, {"rec", "../x.cast"}})["err"], "bad_request");
  EXPECT_EQ(call(p, {{"op", "summary"}, {"rec", "20261218-101500-00aa11bc.cast"}})["err"], "gone");
  recOn_ = false;
  EXPECT_EQ(call(p, {{"op", "summary"}, {"rec", name}})["err"], "off_record");
  skew_ = 61s;
  security_ = false;
  EXPECT_EQ(call(p, {{"op", "summary"}, {"audit", true}})["err"], "off_audit");
}

TEST_F(AttnAiReq, DiagnosisItemsInTableOrder) {
  auto& p = phone();
  Json r = call(p, {{"op", "diag"}, {"items", {"network", "os"}}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["items"], (Json::parse(R"([{"id":"os","ok":true},{"id":"network","ok":true}])")));
  const std::string text = r["text"];
  EXPECT_TRUE(text.starts_with("## os\nuname output\n")) << text;
  EXPECT_NE(text.find("\n## network\nip output\nip output\n\n"), std::string::npos) << text;
  EXPECT_EQ(call(p, {{"op", "diag"}, {"items", {"os", "os"}}})["err"], "bad_request");
  EXPECT_EQ(call(p, {{"op", "diag"}, {"items", {"os", "cpu_mem", "disk", "gpu", "network", "host_log", "os"}}})["err"],
            "bad_request");
  EXPECT_EQ(call(p, {{"op", "diag"}, {"items", {"mood"}}})["err"], "bad_request");
  skew_ = 61s;
  EXPECT_EQ(call(p, {{"op", "diag"}})["err"], "bad_request");
}

TEST_F(AttnAiReq, StatusWithALocalProviderAndNoKey) {
  auto& p = phone();
  keys_->key.reset();
  {
    std::lock_guard lk(mu_);
    settings_.Provider = "ollama";
  }
  Json r = call(p, {{"op", "status"}});
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["on"], true);
  EXPECT_EQ(r["key"], true);
  EXPECT_EQ(r["provider"], "ollama");
  EXPECT_FALSE(r.value("model", "").empty());
  EXPECT_EQ(r["items"].size(), 6u);
  {
    std::lock_guard lk(mu_);
    settings_.Provider = "anthropic";
  }
  r = call(p, {{"op", "status"}});
  EXPECT_FALSE(r.contains("key")) << r.dump();
  EXPECT_EQ(r["host"], "api.anthropic.com");
  {
    std::lock_guard lk(mu_);
    settings_.Provider = "openai";
    settings_.BaseURL = "ftp://example.com/v1";
  }
  r = call(p, {{"op", "status"}});
  EXPECT_EQ(r["err"], "bad_config") << r.dump();
  EXPECT_EQ(r["provider"], "openai");
}

TEST_F(AttnAiReq, AnswersTooLargeForAFrameAreCut) {
  auto& p = phone();
  const std::string gid = gather(p);
  // Quotes double in JSON: 49152 of them do not fit one frame.
  answer_ = aiassist::AskResult{aiassist::Answer{std::string(49152, '"'), "m", 1, 2}, ""};
  Json r = call(p, {{"op", "ask"}, {"gid", gid}, {"problem", "x"}});
  EXPECT_EQ(r.value("ok", false), true);
  EXPECT_EQ(r["cut"], true);
  const std::string text = r["text"];
  EXPECT_GT(text.size(), 16000u);
  EXPECT_LT(text.size(), 49152u);
  // A reply that cannot fit even without its text.
  AttnAiRes huge;
  huge.req = "00112233445566ff";
  huge.op = "status";
  huge.model = std::string(70000, 'm');
  const std::string payload = aiResPayload(huge);
  EXPECT_EQ(payload.substr(1), R"({"v":1,"req":"00112233445566ff","op":"status","ok":false,"err":"too_big"})");
}

TEST_F(AttnAiReq, KeptTextsAreRedactedAndCut) {
  std::string big = "start\xff";
  while (big.size() < 30000) big += "line of output \xE2\x9C\x93\n";
  AttnAiRes r = cfg_->keep("00112233445566ff", "diag", big);
  EXPECT_TRUE(r.cut);
  EXPECT_TRUE(r.text.starts_with("[\xE2\x80\xA6]\n"));
  // The last 24576 bytes moved forward to a character start, behind the 6-byte mark.
  EXPECT_LE(r.text.size(), 24582u);
  EXPECT_GE(r.text.size(), 24579u);
  EXPECT_TRUE(base::validUTF8(r.text));
  AttnAiRes small = cfg_->keep("00112233445566ff", "summary", std::string("x\xff y"));
  EXPECT_EQ(small.text, "x\xEF\xBF\xBD y");
  EXPECT_FALSE(small.cut);
}

TEST(AttnAiSwitch, FollowsAttnJsonWithinTwoSeconds) {
  testsupport::TempDir dir;
  std::atomic<std::chrono::seconds> skew{0s};
  auto cfg = NewAttnAiConfig(dir.str(), [&] { return base::SysTime(std::chrono::seconds(1'800'000'000)) + skew.load(); });
  EXPECT_FALSE(cfg->On());  // no file: off
  AttnSettings s;
  s.AiAssist = true;
  ASSERT_TRUE(WriteAttnSettings(dir.str(), s));
  EXPECT_FALSE(cfg->On());  // cached
  skew = 2s;
  EXPECT_TRUE(cfg->On());
  s.AiAssist = false;
  ASSERT_TRUE(WriteAttnSettings(dir.str(), s));
  skew = 3s;
  EXPECT_TRUE(cfg->On());
  skew = 1s;  // the clock went back
  EXPECT_FALSE(cfg->On());
  EXPECT_EQ(cfg->LogPath, dir.str() + "/host.log");
  EXPECT_EQ(aiNewID().size(), 16u);
  EXPECT_NE(aiNewID(), aiNewID());
}

}  // namespace
}  // namespace mossgate::termhost
