// The changes view end to end inside one daemon process: a fake phone (the test
// controller as the owner's client of the manager) asks for the changes of a session
// whose real PTY shell sits in a real git repository, and puts the reply back together
// from its attention chunks.
#include "pkg/termhost/agents/changes_req.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/termhost/agents/shell_test_support.h"
#include "pkg/termhost/attn/state_test_support.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/git/test_repo.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "test/support/controller.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

constexpr const char* kReq = "00112233445566ff";

using agentstest::eventually;

std::uint16_t le16(const base::Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

class ChangesE2E : public testgit::GitRepoTest {
 protected:
  ChangesE2E() : shell_("SHELL", "/bin/sh"), env_("ENV", std::nullopt) {}
  ~ChangesE2E() override {
    release();
    for (auto& c : clients_) c->Close();
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s));
    }
  }

  // Starts the manager with attention and the changes view; tune adjusts the changes
  // configuration first.
  void start(const std::function<void(AttnChanges::Config&)>& tune = nullptr) {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = testing::kFixtureOwner;
      return k;
    };
    AttnChanges::Config cc;
    cc.On = [this] { return on_.load(); };
    if (tune) tune(cc);
    chg_ = std::make_shared<AttnChanges>(std::move(cc));
    AttnChanges::install(chg_, co);
    feat_ = std::make_shared<AttnFeature>(cfg, std::string(), std::move(co));
    chg_->bind(*feat_);
    ManagerConfig mc;
    mc.Housekeeping = 1h;
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = PTYEnvSpawner({});
    mc.Features = {feat_};
    m_ = Manager::NewManager(std::move(mc));
    phone_ = connect(testing::kFixtureOwner, ctl_);
  }

  // A session whose real shell has changed into dir.
  std::uint32_t sessionIn(const std::string& dir) { return agentstest::sessionIn(*m_, dir); }

  ClientPtr connect(const std::string& wallet, testsupport::Controller& ctl) {
    auto c = testing::joinPhone(m_, ctl, "phone", testing::walletActor(wallet), testing::OnRefused::keep);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    clients_.push_back(*c);
    return *c;
  }

  static std::string body(std::uint32_t sid, const std::string& req = kReq) {
    return base::marshalJSON(Json{{"v", 1}, {"req", req}, {"sid", sid}});
  }
  void send(const std::string& b, testsupport::Controller* ctl = nullptr) {
    if (!ctl) ctl = &ctl_;
    base::Bytes p{kAttnMoreChanges};
    p.insert(p.end(), b.begin(), b.end());
    ctl->send(kFrameAttn, 0, 0, p);
  }
  // The reply, put back together from its chunks (marker 0xb0, the 8 bytes of the
  // request id, index and count); the number of chunks in chunks.
  Json reply(testsupport::Controller* ctl = nullptr, std::size_t* chunks = nullptr) {
    if (!ctl) ctl = &ctl_;
    std::map<std::uint16_t, std::string> parts;
    std::uint16_t count = 0;
    const auto raw = attnReqRaw(kReq);
    do {
      auto f = ctl->waitFrame(
          [](const Frame& f) { return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kChgMarker; },
          30s);
      if (!f) return nullptr;
      const base::Bytes& p = f->Payload;
      if (p.size() < 13) return nullptr;
      EXPECT_TRUE(std::equal(raw->begin(), raw->end(), p.begin() + 1));
      const std::uint16_t idx = le16(p, 9);
      count = le16(p, 11);
      parts[idx] = std::string(p.begin() + 13, p.end());
    } while (parts.size() < count);
    if (chunks) *chunks = count;
    std::string all;
    for (auto& [i, t] : parts) all += t;
    auto j = base::parseJSON(all);
    EXPECT_TRUE(j) << all.substr(0, 200);
    return j ? *j : Json();
  }
  Json ask(std::uint32_t sid, testsupport::Controller* ctl = nullptr) {
    send(body(sid), ctl);
    return reply(ctl);
  }

  std::vector<std::string> auditLines(std::string_view prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : audit_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  // A changes runner that holds every command until release().
  AttnChgGit heldGit() {
    return [this](const std::string& dir, std::size_t cap, const std::vector<std::string>& args) {
      {
        std::unique_lock lk(holdMu_);
        ++held_;
        holdCv_.wait(lk, [this] { return released_; });
      }
      return attnChgRunGit(dir, cap, args);
    };
  }
  void release() {
    std::lock_guard lk(holdMu_);
    released_ = true;
    holdCv_.notify_all();
  }

  testing::AttnFakeClock clock_;
  testsupport::ScopedEnv shell_, env_;
  std::atomic<bool> on_{true};
  std::mutex mu_;
  std::vector<std::string> audit_;
  std::shared_ptr<AttnChanges> chg_;
  std::shared_ptr<AttnFeature> feat_;
  std::shared_ptr<Manager> m_;
  testsupport::Controller ctl_;
  ClientPtr phone_;
  std::vector<ClientPtr> clients_;
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  int held_ = 0;
  bool released_ = false;
};

const Json* fileOf(const Json& r, const std::string& path, const std::string& sec) {
  for (const Json& f : r["files"])
    if (f.value("path", "") == path && f.value("sec", "") == sec) return &f;
  return nullptr;
}

TEST_F(ChangesE2E, PhoneSeesRenameQuotedPathUntrackedAndManyFilesInChunks) {
  start();
  const std::string d = newRepo("repo");
  writeFile(d + "/old name.txt", "moved\n");
  git(d, {"add", "."});
  git(d, {"commit", "-q", "-m", "second"});
  git(d, {"mv", "old name.txt", "new name.txt"});
  writeFile(d + "/tab\there.txt", "tabbed\n");
  git(d, {"add", "tab\there.txt"});
  writeFile(d + "/a.txt", "one\ntwo\n");
  // 21 untracked files of 12 KB each: the texts need several chunks; the 21st is cut.
  std::string text;
  while (text.size() < 12000) text += "line of an untracked file\n";
  for (int i = 0; i < 21; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%02d.txt", i);
    writeFile(d + "/" + name, text);
  }
  // A named pipe in the work tree never blocks the view.
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  const std::uint32_t sid = sessionIn(d);
  ASSERT_NE(sid, 0u);

  std::size_t chunks = 0;
  send(body(sid));
  Json r = reply(nullptr, &chunks);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["ok"], true) << r.value("err", "");
  EXPECT_EQ(r["req"], kReq);
  EXPECT_EQ(r["branch"], "main");
  EXPECT_EQ(r["top"], fs::canonical(d).string());
  EXPECT_GE(chunks, 4u);
  EXPECT_EQ(r["cut"], true);
  const Json* ren = fileOf(r, "new name.txt", "staged");
  ASSERT_TRUE(ren);
  EXPECT_EQ((*ren)["old"], "old name.txt");
  EXPECT_EQ((*ren)["st"], "R.");
  const Json* tab = fileOf(r, "tab\there.txt", "staged");
  ASSERT_TRUE(tab);
  EXPECT_EQ((*tab)["st"], "A.");
  EXPECT_EQ((*tab)["add"], 1);
  const Json* mod = fileOf(r, "a.txt", "unstaged");
  ASSERT_TRUE(mod);
  EXPECT_EQ((*mod)["st"], ".M");
  EXPECT_EQ((*mod)["add"], 1);
  const Json* u19 = fileOf(r, "u19.txt", "untracked");
  ASSERT_TRUE(u19);
  EXPECT_EQ((*u19)["text"], text);
  EXPECT_EQ((*u19)["st"], "??");
  EXPECT_FALSE(u19->contains("cut"));
  const Json* u20 = fileOf(r, "u20.txt", "untracked");
  ASSERT_TRUE(u20);
  EXPECT_EQ((*u20)["cut"], true);
  EXPECT_FALSE(u20->contains("text"));
  auto audit = auditLines("event=attn_changes ");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find("event=attn_changes id=" + std::to_string(sid) + " client=phone files=24 bytes="),
            std::string::npos)
      << audit[0];
  EXPECT_TRUE(audit[0].ends_with(" err=")) << audit[0];

  // 301 staged files: 300 listed, one more.
  git(d, {"add", "-A", "."});
  git(d, {"commit", "-q", "-m", "third"});
  fs::create_directories(d + "/many");
  for (int i = 0; i < 301; ++i) writeFile(d + "/many/f" + std::to_string(i) + ".txt", "x\n");
  git(d, {"add", "many"});
  r = ask(sid);
  EXPECT_EQ(r["ok"], true) << r.value("err", "");
  EXPECT_EQ(r["files"].size(), 300u);
  EXPECT_EQ(r["more"], 1);
  EXPECT_EQ(r["cut"], true);
}

TEST_F(ChangesE2E, EleventhRequestInAMinuteIsRateFromAnyClient) {
  start();
  const std::string d = newRepo("repo");
  const std::uint32_t sid = sessionIn(d);
  testsupport::Controller other;
  connect(testing::kFixtureOwner, other);
  for (int i = 0; i < 10; ++i) {
    Json r = ask(sid, i % 2 ? &other : nullptr);
    EXPECT_EQ(r["ok"], true) << i << " " << r.value("err", "");
  }
  clock_.advance(59s);
  Json r = ask(sid, &other);
  EXPECT_EQ(r, (Json{{"v", 1}, {"req", kReq}, {"ok", false}, {"err", "rate"}, {"files", Json::array()}}));
  EXPECT_EQ(auditLines("event=attn_changes_refused client=phone reason=rate").size(), 1u);
  // A window restarts only when more than 60 seconds have passed since it began.
  clock_.advance(1s);
  EXPECT_EQ(ask(sid)["err"], "rate");
  clock_.advance(1ms);
  EXPECT_EQ(ask(sid)["ok"], true);
}

TEST_F(ChangesE2E, Refusals) {
  start([this](AttnChanges::Config& c) { c.Git = heldGit(); });
  const std::string d = newRepo("repo");
  const std::uint32_t sid = sessionIn(d);
  // Another wallet may not control agents.
  testsupport::Controller stranger;
  connect("0x00000000000000000000000000000000000000b2", stranger);
  EXPECT_EQ(ask(sid, &stranger)["err"], "not_permitted");
  // No such session.
  EXPECT_EQ(ask(sid + 40)["err"], "gone");
  EXPECT_EQ(ask(kAttnExtSidBase + 1)["err"], "gone");
  // Switched off.
  on_ = false;
  EXPECT_EQ(ask(sid)["err"], "off");
  on_ = true;
  // A malformed session id is answered; a request without a usable id gets the error
  // frame "attn chg".
  send(R"({"v":1,"req":"00112233445566ff","sid":-1})");
  EXPECT_EQ(reply()["err"], "bad_request");
  for (const std::string& b : std::vector<std::string>{R"({"v":2,"req":"00112233445566ff","sid":1})", R"({"v":1,"req":"00112233445566FF"})",
                              std::string("{") , R"({"v":1,"req":"00112233445566ff","pad":")" + std::string(4096, 'a') + "\"}"}) {
    send(b);
    auto f = ctl_.waitFrame([](const Frame& f) { return f.Type == kFrameError; }, 10s);
    ASSERT_TRUE(f) << b.substr(0, 40);
    EXPECT_NE(std::string(f->Payload.begin(), f->Payload.end()).find("attn chg"), std::string::npos);
  }
  // One request at a time per client: the second, while the first is held, is busy.
  send(body(sid));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(holdMu_);
    return held_ > 0;
  }));
  EXPECT_EQ(ask(sid)["err"], "busy");
  release();
  Json r = reply();
  EXPECT_EQ(r["ok"], true) << r.value("err", "");
  EXPECT_EQ(auditLines("event=attn_changes_refused").size(), 6u);
}

TEST_F(ChangesE2E, NoDirectoryAndNotGit) {
  std::atomic<int> mode{0};
  const std::string plain = path("plain");
  fs::create_directories(plain);
  start([&](AttnChanges::Config& c) {
    c.Cwd.Cwd = [&](std::int64_t) -> std::expected<std::string, std::string> {
      if (mode == 0) return std::unexpected(std::string("gone"));
      return plain;
    };
  });
  const std::uint32_t sid = sessionIn(path("."));
  EXPECT_EQ(ask(sid)["err"], "no_dir");
  mode = 1;
  Json r = ask(sid);
  EXPECT_EQ(r["err"], "not_git");
  EXPECT_EQ(r["files"], Json::array());
  const auto audit = auditLines("event=attn_changes ");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_TRUE(audit[0].ends_with("files=0 bytes=0 err=no_dir")) << audit[0];
}

}  // namespace
}  // namespace mossgate::termhost
