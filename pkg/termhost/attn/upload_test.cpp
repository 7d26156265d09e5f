// Phone uploads end to end inside one daemon: fake phones (test controllers as clients of
// the manager) send files over the attention "more" operations into a real PTY session's
// upload folder under a temporary home, and the saved path is typed at the shell prompt.
#include "pkg/termhost/attn/upload.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/state_test_support.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/attn/upload_store.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

constexpr std::string_view kWallet = "0x00000000000000000000000000000000000000d4";
constexpr std::int64_t kMiB = 1048576;

std::string sha256(const std::string& data) {
  std::string out(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One fake phone: a controller bound to a client of the manager.
struct Phone {
  testsupport::Controller ctl;
  ClientPtr c;

  void send(std::uint8_t op, std::string_view body) {
    base::Bytes p{op};
    p.insert(p.end(), body.begin(), body.end());
    ctl.send(kFrameAttn, 0, 0, p);
  }
  // The next "more" result whose op matches (any op when empty).
  Json result(std::string_view op, std::chrono::milliseconds wait = 10s) {
    Json out;
    ctl.waitFrame(
        [&](const Frame& f) {
          if (f.Type != kFrameAttn || f.Payload.empty() || f.Payload[0] != kAttnMarkXRes) return false;
          auto j = base::parseJSON(std::string_view(
              reinterpret_cast<const char*>(f.Payload.data() + 1), f.Payload.size() - 1));
          if (!j || (!op.empty() && (*j)["op"] != op)) return false;
          out = *j;
          return true;
        },
        wait);
    return out;
  }
  // The next error frame's text.
  std::string error(std::chrono::milliseconds wait = 5s) {
    auto f = ctl.waitFrame([](const Frame& f) { return f.Type == kFrameError; }, wait);
    if (!f) return {};
    auto r = DecodeErrorReport(f->Payload);
    return r ? r->Text : std::string();
  }

  static std::string id(int n) {
    char b[17];
    std::snprintf(b, sizeof b, "%016x", n);
    return b;
  }
  static std::string raw(const std::string& hex) {
    std::string r;
    for (std::size_t i = 0; i < 16; i += 2) r += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return r;
  }
  void begin(const std::string& req, std::uint32_t sid, std::int64_t size,
             const std::string& name = "shot.png") {
    send(kAttnUpOpBegin, base::marshalJSON(Json{{"v", 1}, {"req", req}, {"sid", sid},
                                                {"name", name}, {"size", size}}));
  }
  void data(const std::string& req, std::uint32_t off, std::string_view piece) {
    std::string b = raw(req);
    for (int i = 0; i < 4; ++i) b += static_cast<char>(off >> (8 * i));
    b.append(piece);
    send(kAttnUpOpData, b);
  }
  void end(const std::string& req, const std::string& digest) { send(kAttnUpOpEnd, raw(req) + digest); }
  void abort(const std::string& req) { send(kAttnUpOpAbort, raw(req)); }
  void type(const std::string& req, std::uint32_t sid, const std::string& up) {
    send(kAttnUpOpType, base::marshalJSON(Json{{"v", 1}, {"req", req}, {"sid", sid}, {"up", up}}));
  }
  // A whole upload in pieces of 64 KiB; the end's result.
  Json upload(const std::string& req, std::uint32_t sid, const std::string& content,
              const std::string& name = "shot.png") {
    begin(req, sid, static_cast<std::int64_t>(content.size()), name);
    Json b = result("begin");
    if (b.value("ok", false) != true) return b;
    for (std::size_t off = 0; off < content.size(); off += 65536)
      data(req, static_cast<std::uint32_t>(off), std::string_view(content).substr(off, 65536));
    end(req, sha256(content));
    return result("end");
  }
};

class AttnUploadE2E : public testing::AttnFixture {
 protected:
  void SetUp() override { startWith("home"); }

  // A manager whose home is tmp/<homeName> (made here), a real shell session and
  // one owner phone.
  void startWith(const std::string& homeName) {
    home_ = tmp_.str() + "/" + homeName;
    fs::create_directories(home_);
    AttnUploads::Config uc;
    AttnMoreConfig more;
    more.Uploads = [this] { return on_.load(); };
    more.Home = [this]() -> std::expected<std::string, std::string> { return home_; };
    more.FreeBytes = [this](const std::string&) -> std::expected<std::uint64_t, std::string> {
      return free_.load();
    };
    uc.More = std::move(more);
    uc.UnixLike = [] { return true; };
    up_ = std::make_shared<AttnUploads>(std::move(uc));

    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = std::string(kWallet);
      return k;
    };
    // One external agent session, known by its id.
    co.extTarget = [this](Manager&, std::uint32_t id) -> std::pair<attnSess*, std::string> {
      if (id != kExtSid) return {nullptr, {}};
      return {&ext_, "ext"};
    };
    AttnUploads::install(up_, co);
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    up_->bind(*f_);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = PTYEnvSpawner({});
    mc.Features = {f_, up_};
    m_ = Manager::NewManager(std::move(mc));
    s_ = open("main", nullptr, true);
    ASSERT_TRUE(s_);
    ph_ = &phone(std::string(kWallet));
  }

  ~AttnUploadE2E() override {
    for (auto& p : phones_)
      if (p->c) p->c->Close();
    stop();
  }

  Phone& phone(const std::string& wallet, const std::string& label = "phone") {
    phones_.push_back(testing::newPhone<Phone>(m_, label, testing::walletActor(wallet), testing::OnRefused::keep));
    return *phones_.back();
  }

  std::string folder() const { return home_ + "/.mossgate-host/uploads/main"; }
  // The files in the session folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename());
    return out;
  }
  int audits(std::string_view prefix) {
    std::lock_guard lk(auditMu_);
    return static_cast<int>(std::count_if(audit_.begin(), audit_.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  void typeShell(const std::string& text) {
    std::lock_guard in(s_->inputMu);
    ASSERT_TRUE(s_->proc->Write(base::asBytes(text)));
  }
  std::uint32_t sid() const { return s_->id; }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv homeEnv_{"HOME", tmp_.str()}, shell_{"SHELL", "/bin/sh"}, env_{"ENV", std::nullopt}, ps1_{"PS1", "$ "};
  std::string home_;
  std::atomic<bool> on_{true};
  std::atomic<std::uint64_t> free_{std::uint64_t(1) << 40};
  std::shared_ptr<AttnUploads> up_;
  SessionPtr s_;
  std::vector<std::unique_ptr<Phone>> phones_;
  Phone* ph_ = nullptr;  // the owner's phone
  attnSess ext_;
  static constexpr std::uint32_t kExtSid = kAttnExtSidBase + 5;
};

TEST_F(AttnUploadE2E, FiveMiBInPiecesThenTypedAtTheShellPrompt) {
  Phone& p = *ph_;
  const std::string content = pattern(5 * kMiB, 1);
  const std::string req = Phone::id(1);
  p.begin(req, sid(), static_cast<std::int64_t>(content.size()), "../Screen Shot.png");
  Json b = p.result("begin");
  EXPECT_EQ(b, (Json{{"req", req}, {"op", "begin"}, {"ok", true}}));
  for (std::size_t off = 0; off < content.size(); off += 65536)
    p.data(req, static_cast<std::uint32_t>(off), std::string_view(content).substr(off, 65536));
  // One progress reply per MiB received, not one per piece.
  for (std::int64_t mib = 1; mib <= 5; ++mib) {
    Json d = p.result("data");
    EXPECT_EQ(d, (Json{{"req", req}, {"op", "data"}, {"ok", true}, {"got", mib * kMiB}})) << mib;
  }
  p.end(req, sha256(content));
  Json e = p.result("end");
  ASSERT_EQ(e["ok"], true) << e.dump();
  const std::string name = e["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-Screen_Shot\\.png"))) << name;
  const std::string path = e["path"];
  EXPECT_EQ(path, folder() + "/" + name);
  EXPECT_EQ(testsupport::readText(path), content);
  EXPECT_EQ(modeOf(path), 0600u);
  for (const std::string& d : {home_ + "/.mossgate-host", home_ + "/.mossgate-host/uploads", folder()})
    EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(audits("event=attn_upload_begin id=" + std::to_string(sid()) +
                   " client=phone bytes=" + std::to_string(content.size())), 1);
  EXPECT_EQ(audits("event=attn_upload id=" + std::to_string(sid()) + " client=phone bytes=" +
                   std::to_string(content.size())), 1);
  {
    std::lock_guard lk(m_->mu());
    EXPECT_EQ(up_->activeLocked(), 0u);
  }
  // A repeated end finds no upload.
  p.end(req, sha256(content));
  EXPECT_EQ(p.result("end")["err"], "gone");

  // The path at a shell prompt: the shell reads back exactly the saved path.
  const std::string out = tmp_.str() + "/typed.txt";
  typeShell("printf '%s\\n' ");
  std::this_thread::sleep_for(200ms);
  p.type(Phone::id(2), sid(), req);
  EXPECT_EQ(p.result("type"), (Json{{"req", Phone::id(2)}, {"op", "type"}, {"ok", true}}));
  typeShell(" > " + out + "\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) > 0; }));
  EXPECT_EQ(testsupport::readText(out), path + "\n");
  EXPECT_EQ(audits("event=attn_upload_type id=" + std::to_string(sid()) + " client=phone"), 1);
}

TEST_F(AttnUploadE2E, BeginRefusals) {
  Phone& p = *ph_;
  const std::string content(1000, 'z');
  auto refusedBegin = [&](std::int64_t size, std::uint32_t s = 0) {
    const std::string req = Phone::id(static_cast<int>(size & 0xffff) + 7);
    p.begin(req, s ? s : sid(), size);
    return p.result("begin");
  };
  EXPECT_EQ(refusedBegin(0)["err"], "too_big");
  EXPECT_EQ(refusedBegin(kAttnUpMaxSize + 1)["err"], "too_big");
  EXPECT_EQ(refusedBegin(10, 999)["err"], "gone");
  on_ = false;
  EXPECT_EQ(refusedBegin(10)["err"], "off");
  on_ = true;
  Phone& stranger = phone("0x00000000000000000000000000000000000000e5", "other");
  stranger.begin(Phone::id(3), sid(), 10);
  EXPECT_EQ(stranger.result("begin")["err"], "not_permitted");

  // The largest size is accepted; the same phone is then busy, and so is a third
  // phone while two uploads run.
  p.begin(Phone::id(10), sid(), kAttnUpMaxSize);
  EXPECT_EQ(p.result("begin")["ok"], true);
  p.begin(Phone::id(11), sid(), 5);
  EXPECT_EQ(p.result("begin")["err"], "busy");
  Phone& second = phone(std::string(kWallet), "phone2");
  second.begin(Phone::id(12), sid(), 5);
  EXPECT_EQ(second.result("begin")["ok"], true);
  Phone& third = phone(std::string(kWallet), "phone3");
  third.begin(Phone::id(13), sid(), 5);
  EXPECT_EQ(third.result("begin")["err"], "busy");
  p.abort(Phone::id(10));
  EXPECT_EQ(p.result("abort"), (Json{{"req", Phone::id(10)}, {"op", "abort"}, {"ok", true}}));
  second.abort(Phone::id(12));
  EXPECT_EQ(second.result("abort")["ok"], true);
  EXPECT_TRUE(files().empty());

  // Unreadable frames: the error frame and nothing else.
  p.send(kAttnUpOpBegin, R"({"v":1,"req":"nothex"})");
  EXPECT_EQ(p.error(), "attn up");
  p.send(kAttnUpOpData, "1234567");
  EXPECT_EQ(p.error(), "attn up");
  // An id that names no upload of this phone.
  p.data(Phone::id(99), 0, "x");
  EXPECT_EQ(p.result("data"), (Json{{"req", Phone::id(99)}, {"op", "data"}, {"ok", false}, {"err", "gone"}}));

  EXPECT_EQ(audits("event=attn_upload_refused client=phone reason=too_big"), 2);
  EXPECT_EQ(audits("event=attn_upload_refused client=phone reason=busy"), 1);
  EXPECT_EQ(audits("event=attn_upload_refused client=phone3 reason=busy"), 1);
  EXPECT_EQ(audits("event=attn_upload_refused client=other reason=not_permitted"), 1);
}

TEST_F(AttnUploadE2E, TheThirtyFirstBeginInAnHourIsRefused) {
  Phone& p = *ph_;
  // Two accepted begins already: a refused one does not count.
  p.begin(Phone::id(500), sid(), 0);
  EXPECT_EQ(p.result("begin")["err"], "too_big");
  for (int i = 0; i < kAttnUpBeginsPerHour; ++i) {
    p.begin(Phone::id(i + 1), sid(), 10);
    ASSERT_EQ(p.result("begin")["ok"], true) << i;
    p.abort(Phone::id(i + 1));
    ASSERT_EQ(p.result("abort")["ok"], true) << i;
  }
  p.begin(Phone::id(100), sid(), 10);
  EXPECT_EQ(p.result("begin")["err"], "rate");
  // A new window an hour later.
  clock_.advance(3601s);
  p.begin(Phone::id(101), sid(), 10);
  EXPECT_EQ(p.result("begin")["ok"], true);
  EXPECT_EQ(audits("event=attn_upload_refused client=phone reason=rate"), 1);
}

TEST_F(AttnUploadE2E, FailedUploadsLeaveNoFile) {
  Phone& p = *ph_;
  const std::string content = pattern(3000, 2);
  struct Case {
    std::string name;
    std::function<void(const std::string& req)> run;
    std::string op, err;
  } cases[] = {
      {"bad_offset",
       [&](const std::string& req) {
         p.data(req, 0, content.substr(0, 1000));
         p.data(req, 1500, content.substr(1000, 1000));  // the right length, the wrong place
       },
       "data", "bad_offset"},
      {"too_big",
       [&](const std::string& req) { p.data(req, 0, content + "extra"); }, "data", "too_big"},
      {"short_piece_header", [&](const std::string& req) { p.send(kAttnUpOpData, Phone::raw(req) + "ab"); },
       "data", "bad_request"},
      {"bad_hash",
       [&](const std::string& req) {
         p.data(req, 0, content);
         p.end(req, sha256(content + "!"));
       },
       "end", "bad_hash"},
      {"short",
       [&](const std::string& req) {
         p.data(req, 0, content.substr(0, 10));
         p.end(req, sha256(content));
       },
       "end", "short"},
      {"bad_end",
       [&](const std::string& req) {
         p.data(req, 0, content);
         p.send(kAttnUpOpEnd, Phone::raw(req) + "tooshort");
       },
       "end", "bad_request"},
      {"timeout",
       [&](const std::string& req) {
         p.data(req, 0, content.substr(0, 100));
         ASSERT_TRUE(eventually([&] { return files().size() == 1; }));
         clock_.advance(59s);
         f_->AttnTick(*m_);
         clock_.advance(1s);
         f_->AttnTick(*m_);
       },
       "data", "timeout"},
  };
  int n = 0;
  std::map<std::string, int> seen;
  for (const Case& c : cases) {
    const std::string req = Phone::id(++n);
    p.begin(req, sid(), static_cast<std::int64_t>(content.size()));
    ASSERT_EQ(p.result("begin")["ok"], true) << c.name;
    ASSERT_EQ(files().size(), 1u) << c.name;
    c.run(req);
    Json r = p.result(c.op);
    EXPECT_EQ(r, (Json{{"req", req}, {"op", c.op}, {"ok", false}, {"err", c.err}})) << c.name;
    EXPECT_TRUE(files().empty()) << c.name;
    EXPECT_EQ(audits("event=attn_upload_refused client=phone reason=" + c.err), ++seen[c.err])
        << c.name;
    std::lock_guard lk(m_->mu());
    EXPECT_EQ(up_->activeLocked(), 0u) << c.name;
  }
}

TEST_F(AttnUploadE2E, QuotaAndFreeSpace) {
  Phone& p = *ph_;
  // Free space is the file's size plus 256 MiB at least.
  free_ = static_cast<std::uint64_t>(kAttnUpFreeReserve) + 99;
  p.begin(Phone::id(1), sid(), 100);
  EXPECT_EQ(p.result("begin")["err"], "no_space");
  free_ = static_cast<std::uint64_t>(kAttnUpFreeReserve) + 100;
  EXPECT_EQ(p.upload(Phone::id(2), sid(), std::string(100, 'q'))["ok"], true);
  free_ = std::uint64_t(1) << 40;

  // The uploads folder already holds almost 1 GiB (a sparse file counts its size).
  const std::string big = home_ + "/.mossgate-host/uploads/old/big";
  fs::create_directories(home_ + "/.mossgate-host/uploads/old");
  { std::ofstream(big).flush(); }
  fs::resize_file(big, static_cast<std::uintmax_t>(kAttnUpQuota - 100 - 50));
  p.begin(Phone::id(3), sid(), 51);
  EXPECT_EQ(p.result("begin")["err"], "quota");
  EXPECT_EQ(p.upload(Phone::id(4), sid(), std::string(50, 'q'))["ok"], true);
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(audits("event=attn_upload_refused client=phone reason=no_space"), 1);
  EXPECT_EQ(audits("event=attn_upload_refused client=phone reason=quota"), 1);
}

TEST_F(AttnUploadE2E, PhoneGoneCancelsItsUpload) {
  Phone& p = *ph_;
  p.begin(Phone::id(1), sid(), 100);
  ASSERT_EQ(p.result("begin")["ok"], true);
  p.data(Phone::id(1), 0, "half");
  ASSERT_TRUE(eventually([&] { return files().size() == 1; }));
  p.c->Close();
  ASSERT_TRUE(eventually([&] { return files().empty(); }));
  EXPECT_TRUE(eventually([&] { return audits("event=attn_upload_refused client=phone reason=gone") == 1; }));
  std::lock_guard lk(m_->mu());
  EXPECT_EQ(up_->activeLocked(), 0u);
}

TEST_F(AttnUploadE2E, StoppingTheDaemonLeavesNoPartialFile) {
  Phone& p = *ph_;
  p.begin(Phone::id(1), sid(), 100);
  ASSERT_EQ(p.result("begin")["ok"], true);
  p.data(Phone::id(1), 0, "half");
  ASSERT_EQ(files().size(), 1u);
  stop();
  EXPECT_TRUE(files().empty());
}

TEST_F(AttnUploadE2E, TypeRefusals) {
  Phone& p = *ph_;
  Json e = p.upload(Phone::id(1), sid(), "hello");
  ASSERT_EQ(e["ok"], true);
  auto typeErr = [&](const std::string& up, std::uint32_t s) {
    p.type(Phone::id(50), s, up);
    return p.result("type").value("err", "");
  };
  EXPECT_EQ(typeErr(Phone::id(9), sid()), "gone");   // not a saved upload
  EXPECT_EQ(typeErr(Phone::id(1), 4242), "gone");    // no such session
  // Saved for another session.
  SessionPtr other = open("other", nullptr, true);
  ASSERT_TRUE(other);
  EXPECT_EQ(typeErr(Phone::id(1), other->id), "gone");
  on_ = false;
  EXPECT_EQ(typeErr(Phone::id(1), sid()), "off");
  on_ = true;
  // A numbered menu on the screen: typed keys would answer it. (Typed once the shell
  // shows its prompt, "$ ", or "# " when the tests run as root, so that the menu's lines
  // start their lines.)
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m_->mu());
    const attnSess* a = f_->stateLocked(*s_);
    return a && (a->tail.find("$ ") != std::string::npos || a->tail.find("# ") != std::string::npos);
  })) << [&] {
    std::lock_guard lk(m_->mu());
    const attnSess* a = f_->stateLocked(*s_);
    return a ? "tail: [" + a->tail + "]" : std::string("no attention state");
  }();
  typeShell("printf '1. Yes\\n2. No\\n'\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m_->mu());
    const attnSess* a = f_->stateLocked(*s_);
    return a && a->tail.find("2. No\r\n") != std::string::npos;
  }));
  EXPECT_EQ(typeErr(Phone::id(1), sid()), "not_answerable");
  // The owner types into the session: the screen the menu was on is gone.
  {
    std::lock_guard lk(m_->mu());
    f_->attnInput(*m_, *s_);
  }
  // Malformed requests: answered, not audited.
  p.send(kAttnUpOpType, R"({"v":2,"req":"0000000000000001"})");
  EXPECT_EQ(p.result("type"), (Json{{"req", "0000000000000001"}, {"op", "type"}, {"ok", false}, {"err", "bad_request"}}));
  // The sweep deletes the file once it is older than 7 days; typing it is then "gone".
  const std::string path = e["path"];
  ASSERT_EQ(std::system(("touch -d '8 days ago' '" + path + "'").c_str()), 0);
  f_->AttnTick(*m_);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m_->mu());
    return !up_->sweepingLocked();
  }));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(typeErr(Phone::id(1), sid()), "gone");
  EXPECT_EQ(audits("event=attn_upload_type_refused client=phone reason=gone"), 4);
  EXPECT_EQ(audits("event=attn_upload_type_refused client=phone reason=off"), 1);
  EXPECT_EQ(audits("event=attn_upload_type_refused client=phone reason=not_answerable"), 1);
  EXPECT_EQ(audits("event=attn_upload_type_refused client=phone reason=bad_request"), 0);
}

TEST_F(AttnUploadE2E, AnExternalSessionGetsItsFolderButNoTyping) {
  Phone& p = *ph_;
  Json e = p.upload(Phone::id(1), kExtSid, "notes", "notes.txt");
  ASSERT_EQ(e["ok"], true) << e.dump();
  const std::string path = e["path"];
  EXPECT_EQ(path.rfind(home_ + "/.mossgate-host/uploads/ext-1073741829/", 0), 0u) << path;
  EXPECT_EQ(testsupport::readText(path), "notes");
  p.type(Phone::id(2), kExtSid, Phone::id(1));
  EXPECT_EQ(p.result("type")["err"], "not_supported");
  // An external id that names no session.
  p.begin(Phone::id(3), kExtSid + 1, 10);
  EXPECT_EQ(p.result("begin")["err"], "gone");
  EXPECT_EQ(audits("event=attn_upload_type_refused client=phone reason=not_supported"), 1);
}

TEST_F(AttnUploadE2E, CapabilityFollowsTheSwitch) {
  std::lock_guard lk(m_->mu());
  EXPECT_NE(f_->capsLocked(*m_, "").find(";attnup=1"), std::string::npos);
  on_ = false;
  EXPECT_EQ(f_->capsLocked(*m_, "").find("attnup"), std::string::npos);
}

// Homes whose paths need quoting, or cannot be typed at all.
class AttnUploadHome : public AttnUploadE2E {
 protected:
  void SetUp() override {}
};

TEST_F(AttnUploadHome, PathsAreQuotedOrRefusedByTheirHome) {
  struct Case {
    std::string home;
    bool quoted;
    std::string err;
  } cases[] = {{"my home", true, ""}, {"o'neil", false, "bad_path"}};
  int n = 0;
  for (const Case& c : cases) {
    for (auto& p : phones_) p->c->Close();
    stop();
    phones_.clear();
    s_.reset();
    startWith(c.home);
    Phone& p = *ph_;
    Json e = p.upload(Phone::id(1), sid(), "data", "notes.txt");
    ASSERT_EQ(e["ok"], true) << c.home;
    const std::string path = e["path"];
    const std::string out = tmp_.str() + "/typed" + std::to_string(++n);
    typeShell("printf '<%s>\\n' ");
    std::this_thread::sleep_for(200ms);
    p.type(Phone::id(2), sid(), Phone::id(1));
    Json r = p.result("type");
    if (!c.err.empty()) {
      EXPECT_EQ(r["err"], c.err) << c.home;
      typeShell("\x03");
      continue;
    }
    EXPECT_EQ(r["ok"], true) << c.home;
    typeShell(" > " + out + "\n");
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) > 0; })) << c.home;
    EXPECT_EQ(testsupport::readText(out), "<" + path + ">\n") << c.home;
  }
}

}  // namespace
}  // namespace mossgate::termhost
