// Fixture of the takeover tests: a manager with the attention feature, its external
// table and the takeover on a settable clock; "attn.sock" served for real in a temporary
// state directory that also holds the hook token; a fake phone (the test controller as
// an owner client, subscribed to the inbox) and a fake desk that records its calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/ext.h"
#include "pkg/termhost/attn/serve.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/supervise/tko.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost::testing {

inline constexpr const char* kTkoOwner = "0x00000000000000000000000000000000000000a1";
inline constexpr const char* kTkoToken = "0123456789abcdef0123456789abcdef";

// The desk side: records Begin and End, fails Begin with beginErr when set.
class FakeDesk : public TkoDesk {
 public:
  std::expected<void, std::string> Begin(const std::string& id, std::int64_t pid,
                                         const std::string& window) override {
    std::lock_guard lk(mu);
    calls.push_back("begin " + id + " " + std::to_string(pid) + " " + window);
    if (!beginErr.empty()) return std::unexpected(beginErr);
    region = id;
    return {};
  }
  void End(const std::string& id) override {
    std::lock_guard lk(mu);
    calls.push_back("end " + id);
    if (region == id) region.clear();
  }
  std::pair<std::string, bool> State(const std::string& id) override {
    std::lock_guard lk(mu);
    return region == id ? std::pair<std::string, bool>{"ok", true} : std::pair<std::string, bool>{};
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::string regionNow() {
    std::lock_guard lk(mu);
    return region;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string region, beginErr;
};

// The output and exit code of a program run through the shell.
struct RunOut {
  std::string out;
  int code = -1;
};
inline RunOut runShell(const std::string& cmd) {
  RunOut r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class TkoFixture : public ::testing::Test {
 protected:
  ~TkoFixture() override { stop(); }

  // tune adjusts the takeover's configuration; wire adds other features' callouts after
  // the takeover's.
  void start(std::function<void(AttnTkoConfig&)> tune = nullptr,
             std::function<void(AttnCallouts&)> wire = nullptr) {
    dir_ = tmp_.str();
    sock_ = dir_ + "/attn.sock";
    {
      std::ofstream(dir_ + "/attn.hooktoken") << kTkoToken << "\n";
      ::chmod((dir_ + "/attn.hooktoken").c_str(), 0600);
    }
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.PushPath = [this] { return push_.load(); };
    AttnExtConfig xc;
    xc.Key = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kTkoOwner;
      return k;
    };
    xc.Watch = [this](const ManagedClient& c) {
      AttnWatch w;
      const attnClient* p = f_ ? f_->clientPartLocked(c) : nullptr;
      if (p) w.subscribed = p->sub;
      return w;
    };
    ext_ = std::make_shared<AttnExt>(std::move(xc));
    AttnTkoConfig tc;
    tc.Enabled = [this] { return on_.load(); };
    tc.Desk = [this]() -> TkoDeskPtr { return haveDesk_ ? desk_ : nullptr; };
    tc.OffPoll = std::chrono::milliseconds(50);
    tc.WindowOnly = true;
    if (tune) tune(tc);
    tko_ = std::make_shared<AttnTko>(std::move(tc));
    AttnCallouts co = AttnExt::wire(ext_);
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kTkoOwner;
      return k;
    };
    AttnTko::install(tko_, co);
    if (wire) wire(co);
    f_ = std::make_shared<AttnFeature>(cfg, sock_, std::move(co));
    ext_->bind(*f_);
    tko_->bind(f_.get(), ext_);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
    ext_->SetAttnHookToken(*m_, kTkoToken);
    auto l = ListenAttnSocket(sock_);
    ASSERT_TRUE(l) << l.error();
    listener_ = std::move(*l);
    serve_ = std::thread([this] { ServeAttn(m_, f_, listener_.get()); });

    auto c = joinPhone(m_, ctl_, "phone", walletActor(kTkoOwner), OnRefused::keep);
    ASSERT_TRUE(c);
    phone_ = *c;
    subscribePhone(ctl_);
  }

  void stop() {
    if (phone_) phone_->Close();
    phone_.reset();
    if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    if (serve_.joinable()) serve_.join();
    if (!m_) return;
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(std::chrono::seconds(20)));
    m_.reset();
  }

  // A connection to the socket that has sent line; -1 on failure.
  base::OwnedFd ask(const std::string& line) {
    base::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    const std::string l = line + "\n";
    if (::send(fd.get(), l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return {};
    return fd;
  }
  static std::string askLine(base::Json extra) {
    base::Json j{{"v", 1}, {"t", "takeover"}, {"token", kTkoToken}, {"reason", "captcha"}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return base::marshalJSON(j);
  }
  // The one reply line of a connection (empty when it closed without one).
  static std::string replyOf(const base::OwnedFd& fd) {
    std::string out;
    char c;
    while (::recv(fd.get(), &c, 1, 0) == 1) {
      if (c == '\n') break;
      out.push_back(c);
    }
    return out;
  }

  // The takeover cards of the next inbox for which pred holds.
  std::vector<base::Json> cards(const std::function<bool(const std::vector<base::Json>&)>& pred,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<base::Json> got;
    auto f = ctl_.waitFrame(
        [&](const Frame& f) {
          if (f.Type != kFrameAttn || f.Payload.empty() || f.Payload[0] != 0x81) return false;
          auto d = base::parseJSON(base::asText(base::ByteView(f.Payload).subspan(1)));
          if (!d) return false;
          std::vector<base::Json> now;
          for (const base::Json& it : (*d)["items"])
            if (it.value("kind", "") == "takeover") now.push_back(it);
          if (!pred(now)) return false;
          got = now;
          return true;
        },
        limit);
    EXPECT_TRUE(f) << "no inbox with the expected takeover cards";
    return got;
  }
  // The cards as the owner's inbox would show them now, polled until pred holds.
  std::vector<base::Json> cardsNow(const std::function<bool(const std::vector<base::Json>&)>& pred) {
    std::vector<base::Json> now;
    for (int i = 0; i < 1000; ++i) {
      now.clear();
      {
        std::lock_guard lk(m_->mu());
        for (const AttnItem& it : tko_->tkoItemsLocked(*m_, nullptr)) now.push_back(it.toJson());
      }
      if (pred(now)) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the takeover cards never matched";
    return now;
  }
  std::string waitAskId() {
    auto c = cards([](const auto& v) { return !v.empty(); });
    return c.empty() ? std::string() : c.front().value("attn", "");
  }

  // Phone op 0x70 and its 0xF0 reply.
  base::Json op(const std::string& id, const std::string& word, std::string req = "00112233aabbccdd",
                std::uint32_t session = 0) {
    base::Json j{{"v", 1}, {"req", req}, {"attn", id}, {"op", word}};
    return rawOp(base::marshalJSON(j), session);
  }
  base::Json rawOp(const std::string& body, std::uint32_t session = 0) {
    base::Bytes p{kAttnOpTko};
    p.insert(p.end(), body.begin(), body.end());
    ctl_.send(kFrameAttn, 0, session, p);
    auto f = ctl_.waitFrame(
        [](const Frame& f) {
          return (f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAttnMarkTko) ||
                 f.Type == kFrameError;
        },
        std::chrono::seconds(10));
    if (!f) return nullptr;
    if (f->Type == kFrameError) return base::Json{{"error_frame", std::string(base::asText(base::ByteView(f->Payload)))}};
    return *base::parseJSON(base::asText(base::ByteView(f->Payload).subspan(1)));
  }

  std::vector<std::string> auditLines() {
    std::lock_guard lk(auditMu_);
    return audit_;
  }
  bool audited(std::string_view part) {
    for (const auto& l : auditLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::string helpCmd(const std::string& flags) {
    return "'" + testsupport::hostProgram() + "' human-help --dir '" + dir_ + "' " + flags;
  }

  testsupport::TempDir tmp_;
  std::string dir_, sock_;
  AttnFakeClock clock_;
  std::atomic<bool> on_{true}, push_{false}, haveDesk_{true};
  std::shared_ptr<FakeDesk> desk_ = std::make_shared<FakeDesk>();
  std::shared_ptr<AttnExt> ext_;
  std::shared_ptr<AttnTko> tko_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  base::OwnedFd listener_;
  std::thread serve_;
  testsupport::Controller ctl_;
  ClientPtr phone_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
};

}  // namespace mossgate::termhost::testing
