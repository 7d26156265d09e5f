// The phone's settings, key and recording operations of computer use, through a manager
// with the attention feature and the test controller as the owner's phone. Keys live in
// memory, the clock is the test's; the key test runs the real one-shot call against the
// harness's fake model server (plain http on loopback for a local provider). One case runs
// in a session with a real Secret Service and checks the stored key with secret-tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "pkg/aicu/anthropic_client_test_support.h"
#include "pkg/aicu/providers.h"
#include "pkg/aicu/recordings.h"
#include "pkg/aicu/settings.h"
#include "pkg/aicu/task_test_support.h"
#include "pkg/aicu/textcall.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/assist/aic.h"
#include "pkg/termhost/assist/aic_test_support.h"
#include "pkg/termhost/attn/test_phone.h"
#include "platform/keyring_test_support.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::MemKeys;

constexpr char kOwner[] = "0x00000000000000000000000000000000000000a1";
const std::string kKey20 = "sk-0123456789abcdefg";  // 20 printable bytes

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A manager with the attention feature and computer use, the owner's phone and the
// operations' audit lines. memKeys: every provider's key in memory (else the key ring).
template <class Base>
class AicLocalFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    AttnAicSources src;
    src.manager = [this] { return m_.get(); };
    src.feature = [this] { return f_.get(); };
    aic_ = std::make_shared<AttnAic>(src);
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kOwner;
      return k;
    };
    installAttnAic(aic_, co);
    AttnConfig ac;
    ac.Tick = std::chrono::milliseconds(-1);
    f_ = std::make_shared<AttnFeature>(ac, "", std::move(co));
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      audit_.emplace_back(line);
    };
    mc.Features = {f_, aic_};
    m_ = Manager::NewManager(std::move(mc));

    AicConfig cfg;
    cfg.Dir = dir_.str();
    cfg.Enabled = aicu::NewSwitch(dir_.str());
    cfg.Screen = [this]() -> std::pair<std::shared_ptr<aicu::Screen>, std::string> {
      std::lock_guard lk(mu_);
      return {nullptr, why_};
    };
    if (memKeys()) {
      cfg.Keys = keys("anthropic");
      cfg.KeysFor = [this](std::string_view id) -> std::shared_ptr<aicu::KeyStore> { return keys(id); };
    }
    cfg.Now = [this] { return aicu::Time(std::chrono::milliseconds(nowMs_.load())); };
    cfg.TestKey = [this](const base::ContextPtr& ctx, std::string_view key,
                         const aicu::Settings& s) -> std::expected<std::string, aicu::ModelError> {
      {
        std::lock_guard lk(mu_);
        tested_.push_back(s);
        testedKeys_.emplace_back(key);
        if (fakeErr_) return std::unexpected(*fakeErr_);
        if (fakeTest_) return "fake-model";
      }
      return aicu::TestKey(ctx, key, s);
    };
    aic_->SetAic(std::move(cfg));
  }
  void TearDown() override {
    phones_.clear();
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s));
    }
    if (::testing::Test::HasFailure()) {
      std::lock_guard lk(mu_);
      for (const auto& l : audit_) std::fprintf(stderr, "audit: %s\n", l.c_str());
    }
    Base::TearDown();
  }
  virtual bool memKeys() const { return true; }

  std::shared_ptr<MemKeys> keys(std::string_view id) {
    std::lock_guard lk(mu_);
    auto& k = keys_[std::string(id)];
    if (!k) k = std::make_shared<MemKeys>();
    return k;
  }
  void writeAI(std::string_view text) {
    ASSERT_TRUE(aicu::writeAtomic(dir_.str(), "ai.json", std::string(text) + "\n"));
  }
  std::string aiFile() { return readFile(dir_.str() + "/ai.json"); }
  void advance(std::chrono::milliseconds d) { nowMs_ += d.count(); }

  testing::PhoneLink& owner() {
    if (phones_.empty())
      phones_.push_back(testing::newPhone<testing::PhoneLink>(m_, "owner", testing::walletActor(kOwner),
                                                             testing::OnRefused::keep));
    return *phones_.back();
  }
  // Sends the request (with "v" and "req") and returns the reply and its frame's payload size.
  std::pair<Json, std::size_t> askSized(Json req) {
    req["v"] = 1;
    req["req"] = "00112233445566aa";
    const std::string body = base::marshalJSON(req);
    base::Bytes payload{kAicReq};
    payload.insert(payload.end(), body.begin(), body.end());
    auto& p = owner();
    p.ctl.send(kFrameAttn, 0, 0, payload);
    auto f = p.ctl.waitFrame(
        [](const Frame& f) { return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAicRes; }, 70s);
    if (!f) return {Json("<none>"), 0};
    auto j = base::parseJSON(
        std::string_view(reinterpret_cast<const char*>(f->Payload.data()) + 1, f->Payload.size() - 1));
    return {j ? *j : Json("<bad json>"), f->Payload.size()};
  }
  Json ask(Json req) { return askSized(std::move(req)).first; }
  std::vector<std::string> audits(std::string_view prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : audit_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  testsupport::TempDir dir_;
  std::atomic<std::int64_t> nowMs_{1'700'000'000'000};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemKeys>> keys_;
  std::string why_ = "no_agent";
  bool fakeTest_ = true;
  std::optional<aicu::ModelError> fakeErr_;
  std::vector<aicu::Settings> tested_;
  std::vector<std::string> testedKeys_;
  std::vector<std::string> audit_;
  std::shared_ptr<AttnAic> aic_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::vector<std::unique_ptr<testing::PhoneLink>> phones_;
};

using AicLocalTest = AicLocalFixture<aicu::anthtest::FakeModelTest>;

TEST_F(AicLocalTest, KeySetAndClear) {
  writeAI(R"({"enabled":true})");
  struct Case {
    std::string name;
    Json req;
    std::string err;
  } cases[] = {
      {"19 bytes", {{"op", "key_set"}, {"key", kKey20.substr(1)}}, "bad_key_format"},
      {"401 bytes", {{"op", "key_set"}, {"key", std::string(401, 'k')}}, "bad_key_format"},
      {"inner space", {{"op", "key_set"}, {"key", "sk-0123456789 abcdefgh"}}, "bad_key_format"},
      {"empty provider", {{"op", "key_set"}, {"key", kKey20}, {"provider", ""}}, "bad_request"},
      {"unknown provider", {{"op", "key_set"}, {"key", kKey20}, {"provider", "nope"}}, "bad_request"},
      {"unknown provider, clear", {{"op", "key_clear"}, {"provider", "nope"}}, "bad_request"},
      {"empty provider, test", {{"op", "key_test"}, {"provider", ""}}, "bad_request"},
  };
  for (const Case& c : cases) {
    Json r = ask(c.req);
    EXPECT_EQ(r.value("err", ""), c.err) << c.name << ": " << r.dump();
    EXPECT_FALSE(r.value("ok", true)) << c.name;
  }
  EXPECT_TRUE(audits("event=aicu_key").empty());
  EXPECT_FALSE(keys("anthropic")->Get()->has_value());

  // A 20-byte key of the configured provider: "set" and its last 4 in "keys" and "key".
  Json r = ask({{"op", "key_set"}, {"key", kKey20}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["keys"]["anthropic"], (Json{{"set", true}, {"last4", "defg"}}));
  EXPECT_EQ(r["key"], (Json{{"set", true}, {"last4", "defg"}}));
  EXPECT_EQ(r["keys"]["openai"], (Json{{"set", false}}));
  EXPECT_EQ(**keys("anthropic")->Get(), kKey20);

  // Another provider's store by "provider"; the view's "key" stays the configured one's.
  r = ask({{"op", "key_set"}, {"key", "sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, {"provider", "openai"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["keys"]["openai"], (Json{{"set", true}, {"last4", "WXYZ"}}));
  EXPECT_EQ(r["key"]["last4"], "defg");
  EXPECT_EQ(**keys("openai")->Get(), "sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ");

  r = ask({{"op", "key_clear"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["key"], (Json{{"set", false}}));
  EXPECT_TRUE(keys("openai")->Get()->has_value());

  EXPECT_TRUE(ask({{"op", "key_clear"}, {"provider", "gemini"}}).value("ok", false));
  const auto lines = audits("event=aicu_key");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("event=aicu_key op=set provider=anthropic client=owner ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("event=aicu_key op=set provider=openai client=owner ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("event=aicu_key op=clear provider=anthropic client=owner ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("event=aicu_key op=clear provider=gemini client=owner ", 0), 0u) << lines[3];
  for (const auto& l : lines) EXPECT_EQ(l.find(kKey20), std::string::npos);
}

TEST_F(AicLocalTest, KeyTestSpacingAndSettingsOfTheTest) {
  writeAI(R"({"enabled":true,"model":"claude-custom","effort":"high"})");
  keys("anthropic")->Set(kKey20);

  // The configured provider: its stored settings and key.
  Json r = ask({{"op", "key_test"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["model"], "fake-model");
  // Within 5 s: "busy", no test call and no audit line.
  advance(4999ms);
  EXPECT_EQ(ask({{"op", "key_test"}}).value("err", ""), "busy");
  // Another provider with a given key: its defaults and the stored effort; the key is not stored.
  advance(1ms);
  r = ask({{"op", "key_test"}, {"provider", "openai"}, {"key", kKey20}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_FALSE(keys("openai")->Get()->has_value());
  // A test refused later still starts the spacing.
  advance(5s);
  EXPECT_EQ(ask({{"op", "key_test"}, {"key", "short"}}).value("err", ""), "bad_key_format");
  advance(1s);
  EXPECT_EQ(ask({{"op", "key_test"}, {"provider", "openai"}}).value("err", ""), "busy");
  advance(5s);
  EXPECT_EQ(ask({{"op", "key_test"}, {"provider", "gemini"}}).value("err", ""), "no_key");
  // A clock that went back does not block.
  advance(-60s);
  EXPECT_EQ(ask({{"op", "key_test"}, {"provider", "gemini"}}).value("err", ""), "no_key");

  std::lock_guard lk(mu_);
  ASSERT_EQ(tested_.size(), 2u);
  EXPECT_EQ(tested_[0].Model, "claude-custom");
  EXPECT_EQ(testedKeys_[0], kKey20);
  aicu::Settings other;
  other.Provider = "openai";
  other.Effort = "high";
  EXPECT_EQ(tested_[1], other);
  EXPECT_EQ(testedKeys_[1], kKey20);
  std::vector<std::string> lines;
  for (const auto& l : audit_)
    if (l.rfind("event=aicu_key", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("event=aicu_key op=test provider=anthropic result=ok client=owner ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("event=aicu_key op=test provider=openai result=ok client=owner ", 0), 0u) << lines[1];
}

TEST_F(AicLocalTest, KeyTestFailureWords) {
  writeAI(R"({"enabled":true})");
  keys("anthropic")->Set(kKey20);
  // A provider message that holds a key: hidden, then cut to 200 bytes of whole characters.
  std::string message = "upstream said sk-ant-api03-" + std::string(40, 'Z') + " ";
  for (int i = 0; i < 150; ++i) message += "\xc3\xa9";  // "é"
  struct Case {
    aicu::ModelError err;
    std::string word;
  } cases[] = {
      {{"bad_key", "the provider refused the API key (Unauthorized)"}, "bad_key"},
      {{"no_key", "no key"}, "no_key"},
      {{"model_error", message}, "provider"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mu_);
      fakeErr_ = c.err;
    }
    advance(5s);
    Json r = ask({{"op", "key_test"}});
    EXPECT_EQ(r.value("err", ""), c.word) << r.dump();
    const std::string detail = r.value("detail", "");
    if (c.word != "provider") {
      EXPECT_TRUE(detail.empty()) << detail;
      continue;
    }
    EXPECT_EQ(detail.rfind("upstream said sk-ant-<hidden> ", 0), 0u) << detail;
    EXPECT_EQ(detail.find("ZZZZ"), std::string::npos) << detail;
    EXPECT_LE(detail.size(), kAicDetailMax);
    EXPECT_GE(detail.size(), kAicDetailMax - 1);
    EXPECT_TRUE(base::validUTF8(detail)) << detail;
  }
  const auto lines = audits("event=aicu_key op=test provider=anthropic result=");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("result=bad_key client="), std::string::npos);
  EXPECT_NE(lines[1].find("result=no_key client="), std::string::npos);
  EXPECT_NE(lines[2].find("result=provider client="), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("ZZZZ"), std::string::npos);
}

TEST_F(AicLocalTest, KeyTestAgainstAModelServer) {
  fakeTest_ = false;
  const std::string base = url("/aic-local/v1");
  writeAI(R"({"enabled":true,"provider":"ollama","model":"qwen3-vl","base_url":")" + base + R"("})");
  const std::string path = "/aic-local/v1/chat/completions";

  // A local provider without a stored key is tested with none; the provider refuses it.
  script(path, Json::array({Json{{"status", 401}, {"body", R"({"error":{"message":"who are you"}})"}}}));
  Json r = ask({{"op", "key_test"}});
  EXPECT_EQ(r.value("err", ""), "bad_key") << r.dump();
  EXPECT_FALSE(r.contains("detail"));

  // A server error: "provider" with the reason.
  script(path, Json::array({Json{{"status", 500}, {"body", R"({"error":{"message":"down"}})"}}}), true);
  advance(5s);
  r = ask({{"op", "key_test"}});
  EXPECT_EQ(r.value("err", ""), "provider") << r.dump();
  const std::string detail = r.value("detail", "");
  EXPECT_EQ(detail, "the provider answered Internal Server Error");

  // Success names the model the server reported.
  script(path, Json::array({Json{{"status", 200},
                                 {"body", Json{{"id", "c1"},
                                               {"object", "chat.completion"},
                                               {"model", "qwen3-vl:7b"},
                                               {"choices", Json::array({Json{{"index", 0},
                                                                             {"finish_reason", "stop"},
                                                                             {"message", Json{{"role", "assistant"},
                                                                                              {"content", "OK"}}}}})}}}}}));
  advance(5s);
  r = ask({{"op", "key_test"}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r.value("model", ""), "qwen3-vl:7b");

  // Settings that do not resolve: "bad_config" with the reason, no audit line.
  writeAI(R"({"enabled":true,"provider":"lmstudio"})");
  advance(5s);
  r = ask({{"op", "key_test"}});
  EXPECT_EQ(r.value("err", ""), "bad_config") << r.dump();
  EXPECT_EQ(r.value("detail", ""), "no_model");

  const auto lines = audits("event=aicu_key op=test");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("provider=ollama result=bad_key client="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("provider=ollama result=provider client="), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("provider=ollama result=ok client="), std::string::npos) << lines[2];
}

TEST_F(AicLocalTest, SettingsChanges) {
  const aicu::Provider openai = *aicu::ProviderByID("openai");
  const aicu::Provider anthropic = *aicu::ProviderByID("anthropic");

  // A provider change empties model and base address: the new provider's defaults show.
  writeAI(R"({"enabled":true,"model":"claude-custom","effort":"low","allow_private_base_url":true})");
  Json r = ask({{"op", "settings"}, {"provider", "openai"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["settings"]["provider"], "openai");
  EXPECT_EQ(r["settings"]["model"], std::string(openai.Model));
  EXPECT_EQ(r["settings"]["base_url"], std::string(openai.BaseURL));
  EXPECT_EQ(r["settings"]["effort"], "low");
  EXPECT_EQ(aiFile(), "{\"enabled\":true,\"provider\":\"openai\",\"effort\":\"low\",\"allow_private_base_url\":true}\n");
  // The same provider again keeps the model.
  ASSERT_TRUE(ask({{"op", "settings"}, {"model", "gpt-custom"}}).value("ok", false));
  r = ask({{"op", "settings"}, {"provider", "openai"}});
  EXPECT_EQ(r["settings"]["model"], "gpt-custom");
  // An empty provider text stands for "anthropic".
  r = ask({{"op", "settings"}, {"provider", ""}});
  EXPECT_EQ(r["settings"]["provider"], "anthropic") << r.dump();
  EXPECT_EQ(r["settings"]["model"], std::string(anthropic.Model));

  // Effort: an empty text clears it (the default shows), a word outside the five is refused.
  r = ask({{"op", "settings"}, {"effort", ""}});
  EXPECT_EQ(r["settings"]["effort"], "medium");
  EXPECT_EQ(aiFile().find("effort"), std::string::npos);
  const std::string beforeTurbo = aiFile();
  EXPECT_EQ(ask({{"op", "settings"}, {"effort", "turbo"}}).value("err", ""), "bad_request");
  EXPECT_EQ(ask({{"op", "settings"}, {"provider", "nope"}}).value("err", ""), "bad_request");
  EXPECT_EQ(ask({{"op", "settings"}, {"model", "Bad Model"}}).value("err", ""), "bad_request");
  EXPECT_EQ(ask({{"op", "settings"}, {"base_url", "http://api.example.com/v1"}}).value("err", ""), "bad_base_url");
  EXPECT_EQ(aiFile(), beforeTurbo);

  // A new base address of a provider that needs a key: "no_key" without one (also with a
  // malformed one), nothing written; with a well-formed key both are stored.
  keys("anthropic")->Set(kKey20);
  EXPECT_EQ(ask({{"op", "settings"}, {"base_url", "https://gw.example.com/anthropic"}}).value("err", ""), "no_key");
  EXPECT_EQ(ask({{"op", "settings"}, {"base_url", "https://gw.example.com/anthropic"}, {"key", "short"}})
                .value("err", ""),
            "no_key");
  EXPECT_EQ(aiFile(), beforeTurbo);
  EXPECT_EQ(**keys("anthropic")->Get(), kKey20);
  const std::string gwKey = "gw-key-0123456789abcdefXYZW";
  r = ask({{"op", "settings"}, {"base_url", "https://gw.example.com/anthropic/"}, {"key", gwKey}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["settings"]["base_url"], "https://gw.example.com/anthropic");
  EXPECT_EQ(r["key"]["last4"], "XYZW");
  EXPECT_EQ(**keys("anthropic")->Get(), gwKey);
  EXPECT_EQ(audits("event=aicu_key op=set provider=anthropic client=owner ").size(), 1u);
  // A key given while the address stays is ignored.
  r = ask({{"op", "settings"}, {"model", "claude-two"}, {"key", kKey20}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(**keys("anthropic")->Get(), gwKey);

  // A local provider's new address without a key clears its key and is written.
  writeAI(R"({"enabled":false,"provider":"ollama"})");
  keys("ollama")->Set("old-local-key-0123456789");
  r = ask({{"op", "settings"}, {"base_url", "http://localhost:8080/v1"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_FALSE(keys("ollama")->Get()->has_value());
  EXPECT_EQ(r["settings"]["base_url"], "http://localhost:8080/v1");
  EXPECT_EQ(r.value("warn", ""), std::string(aicu::kPlainHTTPWarning));
  // "enabled" and "allow_private_base_url" of the request are never applied.
  r = ask({{"op", "settings"}, {"enabled", true}, {"allow_private_base_url", true}, {"effort", "max"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(aiFile(), "{\"enabled\":false,\"provider\":\"ollama\",\"base_url\":\"http://localhost:8080/v1\",\"effort\":\"max\"}\n");
}

TEST_F(AicLocalTest, ConfigView) {
  writeAI(R"({"enabled":true,"provider":"ollama"})");
  keys("deepseek")->Set("abc");  // too short for a last 4
  Json r = ask({{"op", "config"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r.value("warn", ""), std::string(aicu::kPlainHTTPWarning));
  EXPECT_EQ(r.value("why", ""), "no_agent");
  EXPECT_EQ(r["keys"].size(), aicu::Providers().size());
  EXPECT_EQ(r["keys"]["deepseek"], (Json{{"set", true}}));
  ASSERT_EQ(r["providers"].size(), aicu::Providers().size());
  EXPECT_EQ(r["providers"][0], aicu::ProviderJSON(aicu::Providers()[0]));
  EXPECT_EQ(r["settings"]["provider"], "ollama");

  writeAI(R"({"enabled":false})");
  {
    std::lock_guard lk(mu_);
    why_.clear();
  }
  keys("anthropic")->fail("keychain: -25300");
  r = ask({{"op", "config"}});
  EXPECT_FALSE(r.contains("warn")) << r.dump();
  EXPECT_FALSE(r.contains("why"));
  EXPECT_EQ(r["key"], (Json{{"set", false}}));  // a read error counts as no key
}

TEST_F(AicLocalTest, RecordingsInChunks) {
  Json r = ask({{"op", "recs"}});
  EXPECT_EQ(base::marshalJSON(r), R"({"v":1,"req":"00112233445566aa","op":"recs","ok":true})");

  aicu::Recordings recs;
  recs.Dir = dir_.str() + "/aicu";
  auto rec = recs.New();
  ASSERT_TRUE(rec) << rec.error();
  std::string shot(200 * 1024, '\0');
  std::mt19937 gen(7);
  for (char& ch : shot) ch = static_cast<char>(gen());
  ASSERT_TRUE((*rec)->write("0001.jpg", base::ByteView(reinterpret_cast<const std::uint8_t*>(shot.data()), shot.size())));
  const std::string id = std::filesystem::path((*rec)->Dir()).filename().string();

  r = ask({{"op", "recs"}});
  ASSERT_EQ(r["recs"].size(), 1u) << r.dump();
  EXPECT_EQ(r["recs"][0]["id"], id);

  std::string got;
  for (int i = 0; i < 20; ++i) {
    auto [chunk, size] = askSized({{"op", "rec"}, {"rid", id}, {"file", "0001.jpg"}, {"off", got.size()}});
    ASSERT_TRUE(chunk.value("ok", false)) << chunk.dump();
    EXPECT_LE(size, kAicFrameMax);
    auto data = base::decodeBase64(chunk.value("data", ""), base::Base64::Std);
    ASSERT_TRUE(data);
    EXPECT_LE(data->size(), kAicRecChunk);
    got.append(data->begin(), data->end());
    if (chunk.value("eof", false)) break;
  }
  EXPECT_EQ(got.size(), shot.size());
  EXPECT_TRUE(got == shot);

  EXPECT_EQ(ask({{"op", "rec"}, {"rid", id}, {"file", "../ai.json"}}).value("err", ""), "bad_request");
  EXPECT_EQ(ask({{"op", "rec"}, {"rid", id}, {"file", "0002.jpg"}}).value("err", ""), "gone");
  EXPECT_TRUE(ask({{"op", "recdel"}, {"rid", id}}).value("ok", false));
  EXPECT_EQ(ask({{"op", "recdel"}, {"rid", id}}).value("err", ""), "gone");
  EXPECT_EQ(ask({{"op", "rec"}, {"rid", id}, {"file", "0001.jpg"}}).value("err", ""), "gone");
  EXPECT_FALSE(ask({{"op", "recs"}}).contains("recs"));
}

// The process-wide screen slot: empty before the desktop side starts, and again after it
// stops; a screen whose agent cannot do computer use counts as none.
TEST(AicScreenSlot, NoAgentBeforeBetweenAndAfter) {
  EXPECT_EQ(currentAicScreen(), (std::pair<std::shared_ptr<aicu::Screen>, std::string>{nullptr, "no_agent"}));
  auto agent = aicu::testing::FakeMacAgent::make();
  auto screen = std::make_shared<aicu::MacScreen>(agent);
  setAicScreen(screen);
  auto [s, why] = currentAicScreen();
  EXPECT_EQ(s, screen);
  EXPECT_EQ(why, "");
  agent->set([](aicu::testing::FakeMacAgent::Settings& st) { st.connected = false; });
  EXPECT_EQ(currentAicScreen().first, nullptr);
  EXPECT_EQ(currentAicScreen().second, "no_agent");
  setAicScreen(nullptr);
  EXPECT_EQ(currentAicScreen(), (std::pair<std::shared_ptr<aicu::Screen>, std::string>{nullptr, "no_agent"}));
}

// ---- With the real key ring

class AicLocalKeyring : public AicLocalFixture<::testing::Test> {
 protected:
  bool memKeys() const override { return false; }
};

TEST(AicLocalKeyringSession, KeysGoToTheSecretService) {
  MG_REQUIRE_KEYRING_TOOLS();
  testsupport::TempDir home;
  MG_EXPECT_CASE_PASSES(platform::keyring_testing::Session::Keyring, home.path(),
                        "AicLocalKeyring.DISABLED_KeySetStoresPerProvider");
}

TEST_F(AicLocalKeyring, DISABLED_KeySetStoresPerProvider) {
  using platform::keyring_testing::runTool;
  writeAI(R"({"enabled":true})");
  Json r = ask({{"op", "key_set"}, {"provider", "openai"}, {"key", "sk-proj-keyring-0123456789"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["keys"]["openai"], (Json{{"set", true}, {"last4", "6789"}}));
  auto look = runTool({"secret-tool", "lookup", "service", "cloud.mossgate.host.ai", "account", "api-key.openai"});
  EXPECT_EQ(look.exitCode, 0) << look.err;
  EXPECT_EQ(look.out, "sk-proj-keyring-0123456789");
  look = runTool({"secret-tool", "lookup", "service", "cloud.mossgate.host.ai", "account", "api-key"});
  EXPECT_NE(look.exitCode, 0);
  r = ask({{"op", "key_clear"}, {"provider", "openai"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  look = runTool({"secret-tool", "lookup", "service", "cloud.mossgate.host.ai", "account", "api-key.openai"});
  EXPECT_NE(look.exitCode, 0);
}

}  // namespace
}  // namespace mossgate::termhost
