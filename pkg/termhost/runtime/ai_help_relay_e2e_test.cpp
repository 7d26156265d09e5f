// AI help in the daemon, end to end: a paired host with "ai_assist" and recordings on and
// "ai.json" naming a local provider served by the harness's fake model, the harness
// controller (Node) as the owner's phone through the harness relay. The phone sees
// ";attnai=1", gets a summary of an asciinema recording, a diagnosis from the real
// commands (0x5a, replies 0xda), and asks the fake provider about the diagnosis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/aicu/settings.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/termhost/assist/ai_help.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/runtime/runtime.h"
#include "pkg/termhost/runtime/test_paired_host.h"
#include "pkg/termhost/share/rec.h"
#include "platform/subprocess.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;
using namespace std::chrono_literals;

class AiHelpRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = rig_.start();
    ASSERT_TRUE(started) << started.error();
    testsupport::HarnessOptions o;
    o.fakes = {"model"};
    auto h = testsupport::Harness::start(o);
    ASSERT_TRUE(h) << h.error();
    model_ = std::move(*h);
  }
  void TearDown() override {
    if (rt_) rt_->Stop();
    if (HasFailure()) {
      std::lock_guard lk(mu_);
      for (const std::string& l : audit_) std::fprintf(stderr, "audit: %s\n", l.c_str());
    }
  }

  void startHost() {
    auto cfg = rig_.pair(dir_.str(), "ai-help-test");
    ASSERT_TRUE(cfg) << cfg.error();
    RuntimeOptions o;
    o.Dir = dir_.str();
    o.Config = *cfg;
    o.SpawnEnv = PTYEnvSpawner({"PS1=$ "});
    o.Audit = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      audit_.emplace_back(l);
    };
    o.Build.Release = false;
    o.Build.PinnedTicketPublicKey.clear();
    auto rt = NewRuntime(std::move(o));
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    ASSERT_TRUE(rt_->AttnAi);
    ASSERT_TRUE(rt_->StartAttn(base::Context::background()));
    auto on = rig_.online(*rt_);
    ASSERT_TRUE(on) << on.error();
  }

  Json call(Json req, bool wantOK = true) { return rig_.call(std::move(req), wantOK); }
  Json ai(Json req) {
    req["v"] = 1;
    const std::string payload = std::string(1, static_cast<char>(kAiReq)) + base::marshalJSON(req);
    call({{"op", "attnFrame"}, {"b64", base::encodeBase64(payload, base::Base64::Std)}, {"session", 0}});
    for (int i = 0; i < 10; ++i) {
      Json r = call({{"op", "attnNext"}, {"marker", kAiRes}, {"timeoutMs", 30000}});
      if (!r.contains("json")) return r;
      if (r["json"].value("req", "") == req.value("req", "")) return r["json"];
    }
    return Json("<none>");
  }
  std::size_t auditCount(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const std::string& l : audit_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv home_{"HOME", dir_.str()};
  testsupport::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.str()};
  testsupport::ScopedEnv hostDir_{"MOSSGATE_HOST_DIR", dir_.str()};
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
  PairedHostRig rig_;
  std::unique_ptr<testsupport::Harness> model_;
  std::unique_ptr<Runtime> rt_;
  std::mutex mu_;
  std::vector<std::string> audit_;
};

TEST_F(AiHelpRelayE2E, PhoneSummarisesDiagnosesAndAsksTheProvider) {
  if (::access("/usr/bin/asciinema", X_OK) != 0 || ::access("/usr/bin/script", X_OK) != 0)
    GTEST_SKIP() << "asciinema or script missing";
  AttnSettings s;
  s.Mode = std::string(kAttnModeOn);
  s.AiAssist = true;
  s.Record = true;
  ASSERT_TRUE(WriteAttnSettings(dir_.str(), s));
  const std::string base = model_->url("model") + "/ai-help/v1";
  ASSERT_TRUE(aicu::writeAtomic(dir_.str(), "ai.json",
                                base::marshalJSON(Json{{"provider", "ollama"}, {"model", "qwen3-vl"}, {"base_url", base}})));
  auto scripted = model_->command(Json{
      {"cmd", "model.script"},
      {"path", "/ai-help/v1/chat/completions"},
      {"answers",
       Json::array({Json{{"status", 200},
                         {"body", Json{{"model", "qwen3-vl"},
                                       {"choices", Json::array({Json{{"finish_reason", "stop"},
                                                                     {"message", Json{{"role", "assistant"},
                                                                                      {"content", "Check the route."}}}}})},
                                       {"usage", Json{{"prompt_tokens", 700}, {"completion_tokens", 5}}}}}}})}});
  ASSERT_TRUE(scripted) << scripted.error();

  // A real recording in the daemon's recordings folder.
  const std::string folder = recFolder(dir_.str());
  ASSERT_FALSE(folder.empty());
  const std::string name = "20261218-120000-0a1b2c3d.cast";
  platform::RunRequest rec;
  rec.argv = {"/usr/bin/script", "-qc",
              "asciinema rec -q --overwrite -t 'Deploy' -c \"printf '\\033[1;32mstep 1\\033[0m\\n"
              "50%%\\r100%%\\n\\n\\n\\n\\ndone\\n'\" " + folder + "/" + name,
              "/dev/null"};
  rec.env = std::vector<std::string>{"HOME=" + dir_.str(), "PATH=/usr/bin:/bin", "TERM=xterm"};
  rec.limit = 20s;
  auto recorded = platform::Run(rec);
  ASSERT_EQ(recorded.err, "") << recorded.out;

  ASSERT_NO_FATAL_FAILURE(startHost());
  Json auth = rig_.ownerConnect(*rt_);
  ASSERT_TRUE(auth.contains("reply") && auth["reply"].value("ok", false)) << auth.dump();
  const Json pong = call({{"op", "ping"}});
  EXPECT_NE(pong.dump().find(";attnai=1"), std::string::npos) << pong.dump();

  Json sum = ai({{"req", "00000000000000a1"}, {"op", "summary"}, {"rec", name}});
  ASSERT_EQ(sum.value("ok", false), true) << sum.dump();
  const std::string text = sum["text"];
  EXPECT_TRUE(text.starts_with("## Terminal output of session \"Deploy\" (last part)\n")) << text;
  EXPECT_NE(text.find("step 1\n100%\n\ndone"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);

  Json diag = ai({{"req", "00000000000000a2"}, {"op", "diag"}, {"items", {"network", "os"}}});
  ASSERT_EQ(diag.value("ok", false), true) << diag.dump();
  ASSERT_EQ(diag["items"].size(), 2u);
  EXPECT_EQ(diag["items"][0]["id"], "os");
  EXPECT_EQ(diag["items"][0]["ok"], true);
  EXPECT_EQ(diag["items"][1]["id"], "network");
  const std::string dtext = diag["text"];
  EXPECT_TRUE(dtext.starts_with("## os\nLinux ")) << dtext;

  Json ask = ai({{"req", "00000000000000a3"}, {"op", "ask"}, {"gid", diag["gid"]}, {"problem", "no network"},
                 {"lang", "fr"}});
  ASSERT_EQ(ask.value("ok", false), true) << ask.dump();
  EXPECT_EQ(ask["text"], "Check the route.");
  EXPECT_EQ(ask["model"], "qwen3-vl");
  EXPECT_EQ(ask["in"], 700);
  EXPECT_EQ(ask["out"], 5);
  // What reached the provider: the diagnosis prompt, the data and the problem, in English.
  ASSERT_TRUE(model_->sync());
  std::string sent;
  for (const auto& e : model_->events())
    if (e.value("ev", "") == "model.http" && e.value("path", "") == "/ai-help/v1/chat/completions") sent = e["body"];
  EXPECT_NE(sent.find("You help the user troubleshoot their own computer."), std::string::npos) << sent;
  EXPECT_NE(sent.find("<problem>\\nno network\\n</problem>\\nAnswer in English."), std::string::npos) << sent;
  EXPECT_EQ(auditCount("event=attn_ai op=ask client="), 1u);
  EXPECT_EQ(auditCount("event=attn_ai op=diag client="), 1u);
}

}  // namespace
}  // namespace mossgate::termhost
