#include "pkg/termhost/ky/kyconn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/termhost/access/code_term.h"
#include "pkg/termhost/session/policy.h"
#include "pkg/termhost/ky/pairing.h"
#include "pkg/termhost/store/store.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using testsupport::Harness;

const std::string kWalletA = "0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kWalletB = "0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kRid = "0123456789abcdef0123456789abcdef";

// A delegation id: 22 characters of base64url for 16 bytes, the first two set from n.
std::string delegID(int n) {
  std::string raw(16, '\0');
  raw[0] = static_cast<char>(n & 0xff);
  raw[1] = static_cast<char>((n >> 8) & 0xff);
  return base::encodeBase64(std::string_view(raw), base::Base64::RawURL);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A wall clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(base::SysTime start = std::chrono::system_clock::now()) : t_(start) {}
  base::SysTime now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(base::SysTime t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_ += std::chrono::duration_cast<base::SysTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  base::SysTime t_;
};

// What the callbacks of a KySource saw. Thread-safe.
class Seen {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  int count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : items_)
      if (s.starts_with(prefix)) ++n;
    return n;
  }
  std::string last(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
      if (it->starts_with(prefix)) return *it;
    return "";
  }
  // Waits until at least n items begin with prefix.
  bool waitCount(std::string_view prefix, int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      int k = 0;
      for (const auto& s : items_)
        if (s.starts_with(prefix)) ++k;
      return k >= n;
    });
  }

  std::vector<std::vector<std::string>> revoked;  // under mu_
  std::vector<CliKeySeen> cliNew;                 // under mu_
  mutable std::mutex mu_;

 private:
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

KySourceConfig baseConfig(const std::string& dir, Seen& seen, std::function<base::SysTime()> now) {
  KySourceConfig c;
  c.Dir = dir;
  auto id = LoadOrCreateIdentity(dir);
  if (id) c.Identity = id->identity;
  c.OnPolicy = [&seen](bool on) { seen.add(std::string("policy=") + (on ? "true" : "false")); };
  c.OnWallet = [&seen](const std::string& w) { seen.add("wallet=" + w); };
  c.OnReconnect = [&seen] { seen.add("reconnect"); };
  c.OnCliRevoked = [&seen](const std::vector<std::string>& ids) {
    {
      std::lock_guard lock(seen.mu_);
      seen.revoked.push_back(ids);
    }
    seen.add("revoked");
  };
  c.OnCliNew = [&seen](const CliKeySeen& k) {
    {
      std::lock_guard lock(seen.mu_);
      seen.cliNew.push_back(k);
    }
    seen.add("clinew");
  };
  c.OnAttn = [&seen] { seen.add("attn"); };
  c.Audit = [&seen](std::string_view line) { seen.add("audit:" + std::string(line)); };
  c.Dialer = DefaultKyDialer();
  c.Now = std::move(now);
  return c;
}

Credentials pairedCredentials(base::SysTime now) {
  Credentials c;
  c.DeviceID = "12345678";
  c.DeviceSecret = std::string(43, 'A');
  c.HostToken = "ht_test";
  c.Wallet = kWalletA;
  c.TokenExpiresAt = base::formatRFC3339(now + std::chrono::hours(24 * 30));
  return c;
}

// ---- Helpers --------------------------------------------------------------------------

TEST(KyHelpers, FingerprintToKeyID) {
  const std::pair<std::string, std::string> cases[] = {
      {"0123 4567 89ab cdef 0123 4567 89ab cdef", "0123456789abcdef"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef"},
      {" 0123456789abcdef 0123456789abcdef ", "0123456789abcdef"},
      {"0123456789ABCDEF0123456789abcdef", ""},  // upper case
      {"0123456789abcdef0123456789abcde", ""},   // 31 digits
      {"0123456789abcdef0123456789abcdef0", ""}, // 33 digits
      {"0123456789abcdeg0123456789abcdef", ""},
      {"0123\t4567 89ab cdef 0123 4567 89ab cdef", ""},  // only blanks are removed
      {"", ""},
  };
  for (const auto& [fp, want] : cases) EXPECT_EQ(fpToKeyID(fp), want) << fp;
}

TEST(KyHelpers, LinkURL) {
  EXPECT_EQ(wsURLFor("https://ky.example:8443/").value_or("?"), "wss://ky.example:8443/websocket");
  EXPECT_EQ(wsURLFor("HTTPS://ky.example").value_or("?"), "wss://ky.example/websocket");
  EXPECT_EQ(wsURLFor("http://127.0.0.1:9").value_or("?"), "ws://127.0.0.1:9/websocket");
  for (const char* bad : {"http://10.1.2.3", "ftp://x", "https://x/path", ""}) {
    auto u = wsURLFor(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error(), CheckServerURL(bad).error());
  }
}

TEST(KyHelpers, OnlineTokenPrefersTheHostTokenThenTheDeskTokenInCodeMode) {
  const base::SysTime now = std::chrono::system_clock::now();
  Credentials host = pairedCredentials(now);
  host.TokenExpiresAt = base::formatRFC3339(now + 90s);
  Credentials desk;
  desk.DeviceID = "12345678";
  desk.DeskToken = "dt_x";
  desk.DeskTokenExpiresAt = base::formatRFC3339(now + 90s);

  SetCodeModeActive(nullptr);
  EXPECT_EQ(onlineToken(now, 60s, host), "ht_test");
  EXPECT_EQ(onlineToken(now, 120s, host), "");
  EXPECT_EQ(onlineToken(now, 60s, desk), "");  // code mode off
  SetCodeModeActive([] { return true; });
  EXPECT_EQ(onlineToken(now, 60s, desk), "dt_x");
  EXPECT_EQ(onlineToken(now, 120s, desk), "");
  EXPECT_EQ(onlineToken(now, 0s, host), "ht_test");
  SetCodeModeActive([] { return false; });
  EXPECT_EQ(onlineToken(now, 0s, desk), "");
  SetCodeModeActive(nullptr);
  EXPECT_FALSE(CodeModeActive());
  EXPECT_FALSE(CodeTermAllowed());
  SetCodeTermAllowed([] { return true; });
  EXPECT_TRUE(CodeTermAllowed());
  SetCodeTermAllowed(nullptr);
}

TEST(KyMarker, WrittenPrivateShownInStatusAndRemoved) {
  testsupport::TempDir dir;
  EXPECT_FALSE(RegistrationLost(dir.str()));
  EXPECT_TRUE(setRegistrationLost(dir.str(), false)) << "a missing marker is no error";
  ASSERT_TRUE(setRegistrationLost(dir.str(), true));
  EXPECT_TRUE(RegistrationLost(dir.str()));
  struct stat st{};
  ASSERT_EQ(::stat(registrationLostPath(dir.str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::parseRFC3339(readFile(registrationLostPath(dir.str()))));
  EXPECT_EQ(StatusReport(dir.str(), std::chrono::system_clock::now()).value("registrationLost", false), true);
  ASSERT_TRUE(setRegistrationLost(dir.str(), false));
  EXPECT_FALSE(RegistrationLost(dir.str()));
  EXPECT_FALSE(StatusReport(dir.str(), std::chrono::system_clock::now()).contains("registrationLost"));
}

TEST(KyPairedWallet, FromCredentialsAndTheExpectedWallet) {
  const base::SysTime now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::function<void(Credentials&, Config&)> edit;
    std::string want;
  };
  const std::string mixed = "0xAaAaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaA";
  const Case cases[] = {
      {"paired", [](Credentials&, Config&) {}, kWalletA},
      {"expected differs in case only", [&](Credentials&, Config& c) { c.ExpectWallet = " " + mixed + " "; }, kWalletA},
      {"wallet with blanks", [](Credentials& c, Config&) { c.Wallet = "  " + kWalletA + "\n"; }, kWalletA},
      {"other wallet expected", [](Credentials&, Config& c) { c.ExpectWallet = kWalletB; }, ""},
      {"wallet refused", [](Credentials& c, Config&) { c.RejectedWallet = kWalletB; }, ""},
      {"no host token", [](Credentials& c, Config&) { c.HostToken.clear(); }, ""},
      {"no device", [](Credentials& c, Config&) { c.DeviceID.clear(); }, ""},
  };
  for (const Case& tc : cases) {
    testsupport::TempDir dir;
    Credentials creds = pairedCredentials(now);
    Config cfg;
    tc.edit(creds, cfg);
    ASSERT_TRUE(SaveCredentials(dir.str(), creds));
    ASSERT_TRUE(SaveConfig(dir.str(), cfg));
    Seen seen;
    KySource ky(baseConfig(dir.str(), seen, [now] { return now; }));
    EXPECT_EQ(ky.PairedWallet(), tc.want) << tc.name;
  }
  testsupport::TempDir broken;
  ASSERT_TRUE(SaveCredentials(broken.str(), pairedCredentials(now)));
  {
    std::ofstream f(broken / "config.json");
    f << "{not json";
  }
  Seen seen;
  KySource ky(baseConfig(broken.str(), seen, [now] { return now; }));
  EXPECT_EQ(ky.PairedWallet(), "") << "an unreadable config.json";
}

// ---- Against the harness's Ky service ---------------------------------------------------

class KyService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::HarnessOptions o;
    o.fakes = {"ky"};
    auto h = Harness::start(o);
    ASSERT_TRUE(h) << h.error();
    h_ = h->release();
  }
  static void TearDownTestSuite() {
    delete h_;
    h_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(h_, nullptr);
    kyCommand({{"cmd", "ky.closeLinks"}});
    kyCommand({{"cmd", "ky.unscript"}});
    kyCommand({{"cmd", "ky.httpReset"}});
    kyCommand({{"cmd", "ky.switches"},
               {"term", {{"enabled", true}, {"attn", true}, {"attn_act", true}, {"boot", true}, {"seats", true}, {"code", true}}}});
    SetCodeModeActive(nullptr);
    SetCodeTermAllowed(nullptr);
  }
  void TearDown() override {
    SetCodeModeActive(nullptr);
    SetCodeTermAllowed(nullptr);
  }

  base::Json kyCommand(base::Json cmd) {
    auto r = h_->command(std::move(cmd));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(base::Json());
  }
  // Registers this test's device and, unless wallet is empty, pairs it.
  void pairDevice(const std::string& wallet, bool enableAfterPairing = false) {
    PairOptions o;
    o.Dir = dir_.str();
    o.Server = h_->url("ky");
    o.Hostname = "ky-test";
    o.EnableAfterPairing = enableAfterPairing;
    auto start = StartPairing(base::Context::background(), o);
    ASSERT_TRUE(start) << start.error().message();
    code_ = start->Result.PairingCode;
    if (wallet.empty()) return;
    kyCommand({{"cmd", "ky.pair"}, {"code", code_}, {"wallet", wallet}});
    RefreshResult r = refreshToken(base::Context::background(), dir_.str(), true);
    ASSERT_FALSE(r.Err) << r.Err->message();
    ASSERT_EQ(r.Status, "paired");
  }
  Credentials creds() const { return LoadCredentials(dir_.str()).value_or(Credentials{}); }
  std::unique_ptr<KySource> source(std::function<base::SysTime()> now = [] { return std::chrono::system_clock::now(); }) {
    return std::make_unique<KySource>(baseConfig(dir_.str(), seen_, std::move(now)));
  }
  std::vector<base::Json> events(std::size_t since, const std::string& ev, const std::string& method = "") {
    h_->sync();
    std::vector<base::Json> out;
    auto all = h_->events();
    for (std::size_t i = since; i < all.size(); ++i) {
      if (all[i].value("ev", "") != ev) continue;
      if (!method.empty() && all[i].value("method", all[i].value("path", "")) != method) continue;
      out.push_back(all[i]);
    }
    return out;
  }
  void push(base::Json result, const std::string& method = "termPolicy") {
    auto r = kyCommand({{"cmd", "ky.push"}, {"method", method}, {"result", std::move(result)}});
    ASSERT_EQ(r.value("sent", 0), 1);
  }
  // Sends a policy push with "enabled" and waits until the reader has handled all of it
  // (the policy hook is its last step).
  void policy(base::Json result) {
    const int before = seen_.count("policy=");
    push(std::move(result));
    ASSERT_TRUE(seen_.waitCount("policy=", before + 1));
  }
  static base::ContextPtr bg() { return base::Context::background(); }

  testsupport::TempDir dir_;
  Seen seen_;
  std::string code_;
  static inline Harness* h_ = nullptr;
};

struct Switches {
  bool code, boot, seats, attn, act;
  bool operator==(const Switches&) const = default;
};
Switches switchesOf(const KySource& ky) {
  return {ky.CodeEnabled(), ky.BootHintAllowed(), ky.SeatsAllowed(), ky.AttnAllowed(), ky.AttnActAllowed()};
}
std::ostream& operator<<(std::ostream& os, const Switches& s) {
  return os << "code=" << s.code << " boot=" << s.boot << " seats=" << s.seats << " attn=" << s.attn
            << " act=" << s.act;
}

TEST_F(KyService, LinkCarriesUserAgentOnlineParamsAndTextPings) {
  pairDevice(kWalletA);
  auto ky = source();
  const std::size_t mark = h_->mark();
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "sealed"));

  auto open = events(mark, "ky.link_open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["headers"].value("user-agent", ""), "mossgate-host/0.3.45");
  auto online = events(mark, "ky.call", "imOnline");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]["token"], creds().HostToken);
  EXPECT_EQ(online[0]["params"]["device_id"], creds().DeviceID);
  EXPECT_EQ(online[0]["params"]["client_version"], "mossgate-host/0.3.45");
  EXPECT_TRUE(online[0]["params"]["edition"].is_string());
  EXPECT_EQ(online[0]["id"], 1);
  auto result = events(mark, "ky.call", "termAttnActionResult");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["id"], 2);
  EXPECT_EQ(result[0]["params"], (base::Json{{"rid", kRid}, {"r", "sealed"}}));
  EXPECT_EQ(seen_.count("audit:event=ky_online"), 1);

  // The pinger sends the text "ping" every five seconds.
  ASSERT_TRUE(h_->waitEvent("ky.ping", base::Json::object(), 20s, mark));

  // Pongs and messages that are no calls' replies are skipped; the link stays.
  for (const char* junk : {"pong", "not json", "[1,2]", "\"text\"", "{\"id\":\"2\"}", "{\"id\":99999}", "{\"id\":-1}",
                           "{\"id\":1.5}", "{\"method\":\"other\",\"result\":{}}", "{\"method\":\"termPolicy\",\"result\":[]}"})
    kyCommand({{"cmd", "ky.send"}, {"text", junk}});
  kyCommand({{"cmd", "ky.send"}, {"text", "{\"method\":\"termPolicy\"}"}, {"binary", true}});
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "again"));
  EXPECT_EQ(events(mark, "ky.link_open").size(), 1u);
  EXPECT_EQ(seen_.count("policy="), 1) << "only the imOnline reply reached the policy hook";
}

// Text messages are read whatever their bytes: one that is not UTF-8 is skipped when it
// is no JSON object, and decoded leniently (U+FFFD) when it is; the link stays and is
// not registered again.
TEST_F(KyService, TextThatIsNotUTF8NeitherEndsTheLinkNorIsLost) {
  pairDevice(kWalletA);
  auto ky = source();
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "first"));
  // The fake's events of the first report (its imOnline among them) may still be on
  // their way: the mark comes after them.
  ASSERT_TRUE(h_->sync());
  const std::size_t mark = h_->mark();
  auto hex = [](std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  for (std::string_view junk : {"\xff\xfe", "{\"id\":2,\"code\":0\xc3}", "pong\x80"}) {
    auto r = kyCommand({{"cmd", "ky.send"}, {"hex", hex(junk)}});
    ASSERT_EQ(r.value("sent", 0), 1);
  }
  const std::string id = delegID(7);
  const int before = seen_.count("policy=");
  kyCommand({{"cmd", "ky.send"},
             {"hex", hex("{\"method\":\"termPolicy\",\"result\":{\"enabled\":true,\"cli_new\":{\"id\":\"" + id +
                         "\",\"name\":\"desk\xff\"}}}")}});
  ASSERT_TRUE(seen_.waitCount("policy=", before + 1));
  {
    std::lock_guard lock(seen_.mu_);
    ASSERT_EQ(seen_.cliNew.size(), 1u);
    EXPECT_EQ(seen_.cliNew[0].ID, id);
    EXPECT_EQ(seen_.cliNew[0].Name, "desk\xef\xbf\xbd");
  }
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "again"));
  EXPECT_TRUE(events(mark, "ky.link_close").empty());
  EXPECT_TRUE(events(mark, "ky.link_open").empty());
  EXPECT_TRUE(events(mark, "ky.call", "imOnline").empty());
  EXPECT_EQ(seen_.count("reconnect"), 0);
}

TEST_F(KyService, OnlineRepliesDriveTheSwitches) {
  pairDevice(kWalletA);
  auto ky = source();
  EXPECT_EQ(switchesOf(*ky), (Switches{false, false, false, false, false})) << "all off before the first reply";
  struct Case {
    const char* name;
    base::Json result;
    Switches want;
    bool policy;
  };
  const base::Json all = {{"enabled", true}, {"attn", true}, {"attn_act", true}, {"boot", true}, {"seats", true}, {"code", true}};
  auto with = [&](const char* key, base::Json v) {
    base::Json t = all;
    t[key] = std::move(v);
    return base::Json{{"term", t}};
  };
  const Case cases[] = {
      {"all on", {{"term", all}}, {true, true, true, true, true}, true},
      {"disabled", with("enabled", false), {false, false, false, false, false}, false},
      {"attention off", with("attn", false), {true, false, true, false, false}, true},
      {"actions off", with("attn_act", false), {true, true, true, true, false}, true},
      {"boot off", with("boot", false), {true, false, true, true, true}, true},
      {"code not a boolean", with("code", "yes"), {false, true, true, true, true}, true},
      {"enabled not a boolean", with("enabled", 1), {false, false, false, false, false}, false},
      {"no term", base::Json::object(), {false, false, false, false, false}, false},
      {"term not an object", {{"term", "on"}}, {false, false, false, false, false}, false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    kyCommand({{"cmd", "ky.reply"}, {"method", "imOnline"}, {"code", 0}, {"result", tc.result}, {"times", 1}});
    ky->Close();
    ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x")) << tc.name;
    ++n;
    EXPECT_EQ(switchesOf(*ky), tc.want) << tc.name;
    EXPECT_EQ(seen_.last("policy="), std::string("policy=") + (tc.policy ? "true" : "false")) << tc.name;
    EXPECT_EQ(seen_.count("policy="), n) << tc.name;
  }
  // Every accepted imOnline after the first is a reconnection.
  EXPECT_EQ(seen_.count("reconnect"), n - 1);
}

// The host-side code policy reads the Ky link's code switch and paired wallet.
TEST_F(KyService, CodePolicyFollowsTheKyLink) {
  pairDevice(kWalletA);
  auto ky = source();
  HostPolicy p;
  EXPECT_EQ(codePolicy(p, ky.get()), "ky_code_off") << "off before the first reply";
  const base::Json all = {{"enabled", true}, {"attn", true}, {"attn_act", true}, {"boot", true}, {"seats", true}, {"code", true}};
  kyCommand({{"cmd", "ky.reply"}, {"method", "imOnline"}, {"code", 0}, {"result", {{"term", all}}}, {"times", 1}});
  ky->Close();
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x"));
  ASSERT_TRUE(ky->CodeEnabled());
  EXPECT_EQ(codePolicy(p, ky.get()), "kill_switch");
  p.SetKyEnabled(true);
  EXPECT_EQ(codePolicy(p, ky.get()), "logged_out") << "paired, but the policy has no owner wallet";
  p.SetOptIn(true);
  p.SetWallet(kWalletA);
  EXPECT_EQ(codePolicy(p, ky.get()), "");
  p.SetOptIn(false);
  EXPECT_EQ(codePolicy(p, ky.get()), "opt_in_off") << "the host policy's own word comes first";
}

TEST_F(KyService, RefusedOnlineTurnsEverythingOff) {
  pairDevice(kWalletA);
  auto ky = source();
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x"));
  ASSERT_EQ(switchesOf(*ky), (Switches{true, true, true, true, true}));
  ky->Close();
  kyCommand({{"cmd", "ky.reply"}, {"method", "imOnline"}, {"code", 401}, {"result", {{"reason", "unauthorized"}}}, {"times", 1}});
  const std::size_t mark = h_->mark();
  auto t = ky->HostTicket(bg());
  ASSERT_FALSE(t);
  ASSERT_TRUE(t.error().refusal);
  EXPECT_EQ(t.error().refusal->Reason, "ky_unreachable");
  EXPECT_EQ(switchesOf(*ky), (Switches{false, false, false, false, false}));
  EXPECT_EQ(seen_.last("policy="), "policy=false");
  ASSERT_TRUE(h_->waitEvent("ky.link_close", base::Json::object(), 10s, mark));
  EXPECT_TRUE(events(mark, "ky.call", "termHostTicket").empty());
  auto r = ky->ReportAttn(bg(), "ct", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrAttnOff);
}

TEST_F(KyService, ReconnectAfterTheServiceClosesTheLink) {
  pairDevice(kWalletA);
  auto ky = source();
  // Switches are off until the first imOnline reply: a boot hint does not even connect.
  EXPECT_EQ(ky->SendBootHint(bg(), true).error(), kErrBootOff);
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x"));
  ASSERT_TRUE(ky->SendBootHint(bg(), true));
  EXPECT_EQ(seen_.count("reconnect"), 0);
  const std::size_t mark = h_->mark();
  kyCommand({{"cmd", "ky.closeLinks"}, {"code", 1001}});
  ASSERT_TRUE(h_->waitEvent("ky.link_close", base::Json::object(), 10s, mark));
  // The reader notices the close on its own time; a call in between may fail.
  bool sent = false;
  for (int i = 0; i < 400 && !sent; ++i) {
    sent = ky->SendBootHint(bg(), false).has_value();
    if (!sent) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(seen_.count("reconnect"), 1);
  EXPECT_EQ(events(mark, "ky.link_open").size(), 1u);
}

TEST_F(KyService, HostTickets) {
  pairDevice(kWalletA);
  auto ky = source();
  std::size_t mark = h_->mark();
  auto t = ky->HostTicket(bg());
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_FALSE(t->empty());
  auto call = events(mark, "ky.call", "termHostTicket");
  ASSERT_EQ(call.size(), 1u);
  auto id = LoadOrCreateIdentity(dir_.str());
  ASSERT_TRUE(id);
  EXPECT_EQ(call[0]["params"], (base::Json{{"host_key", id->identity.PublicB64()}, {"code_term", false}}));
  EXPECT_EQ(call[0]["token"], creds().HostToken);
  SetCodeTermAllowed([] { return true; });
  mark = h_->mark();
  ASSERT_TRUE(ky->HostTicket(bg()));
  EXPECT_EQ(events(mark, "ky.call", "termHostTicket").at(0)["params"]["code_term"], true);

  struct Case {
    int code;
    base::Json result;
    const char* reason;
  };
  const Case cases[] = {
      {429, {{"reason", "rate"}}, "rate"},
      {503, {{"reason", "busy"}}, "busy"},
      {403, {{"reason", "nope"}}, "host_ticket_refused"},
      {403, base::Json::object(), "host_ticket_refused"},
      {0, base::Json::object(), "host_ticket_refused"},
      {0, {{"ticket", ""}}, "host_ticket_refused"},
      {0, {{"ticket", 7}}, "host_ticket_refused"},
  };
  for (const Case& c : cases) {
    kyCommand({{"cmd", "ky.reply"}, {"method", "termHostTicket"}, {"code", c.code}, {"result", c.result}, {"times", 1}});
    auto r = ky->HostTicket(bg());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().refusal);
    EXPECT_EQ(r.error().refusal->Reason, c.reason) << c.result.dump();
    EXPECT_EQ(r.error().text, std::string("host ticket refused: ") + c.reason);
  }

  // A ticket reply's command-line fields reach their hooks.
  kyCommand({{"cmd", "ky.reply"}, {"method", "termHostTicket"}, {"times", 1},
             {"result", {{"ticket", "t1"}, {"cli_revoked", {delegID(1)}}, {"cli_new", {{"id", delegID(2)}, {"name", "laptop"}}}}}});
  auto withCli = ky->HostTicket(bg());
  ASSERT_TRUE(withCli);
  EXPECT_EQ(*withCli, "t1");
  {
    std::lock_guard lock(seen_.mu_);
    ASSERT_EQ(seen_.revoked.size(), 1u);
    EXPECT_EQ(seen_.revoked[0], std::vector<std::string>{delegID(1)});
    ASSERT_EQ(seen_.cliNew.size(), 1u);
    EXPECT_EQ(seen_.cliNew[0].Name, "laptop");
  }

  // No answer: the link is dropped.
  kyCommand({{"cmd", "ky.silent"}, {"method", "termHostTicket"}});
  mark = h_->mark();
  auto silent = ky->HostTicket(base::Context::withTimeout(bg(), 500ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().refusal->Reason, "no_answer");
  EXPECT_TRUE(h_->waitEvent("ky.link_close", base::Json::object(), 10s, mark));
}

TEST_F(KyService, PolicyPushesChangeTheSwitches) {
  pairDevice(kWalletA);
  auto ky = source();
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x"));
  struct Step {
    base::Json push;
    Switches want;
  };
  const Step steps[] = {
      // Disabled turns everything off, whatever else the push says.
      {{{"enabled", false}, {"attn", true}, {"attn_act", true}, {"code", true}}, {false, false, false, false, false}},
      // Enabled again: attention, actions and code come back; boot hints and seats do not.
      {{{"enabled", true}, {"attn", true}, {"attn_act", true}, {"code", true}}, {true, false, false, true, true}},
      {{{"enabled", true}, {"code", false}, {"attn_act", false}}, {false, false, false, true, false}},
      {{{"enabled", true}, {"code", "x"}, {"attn_act", true}}, {false, false, false, true, true}},
      {{{"enabled", true}, {"attn", false}, {"attn_act", true}}, {false, false, false, false, false}},
      {{{"enabled", true}, {"attn", true}}, {false, false, false, true, false}},
      {{{"enabled", true}, {"attn_act", true}, {"code", true}}, {true, false, false, true, true}},
      {{{"enabled", false}}, {false, false, false, false, false}},
  };
  for (const Step& s : steps) {
    policy(s.push);
    EXPECT_EQ(switchesOf(*ky), s.want) << s.push.dump();
    EXPECT_EQ(seen_.last("policy="), std::string("policy=") + (s.push["enabled"].get<bool>() ? "true" : "false"));
    EXPECT_EQ(seen_.last("audit:event=ky_policy"),
              std::string("audit:event=ky_policy enabled=") + (s.push["enabled"].get<bool>() ? "true" : "false"));
  }
  // Without a boolean "enabled" no switch moves.
  policy({{"enabled", true}, {"attn", true}, {"attn_act", true}, {"code", true}});
  const Switches before = switchesOf(*ky);
  const int policies = seen_.count("policy=");
  push({{"enabled", "false"}, {"attn", false}, {"code", false}});
  push({{"attn", false}});
  policy({{"enabled", true}});  // handled after the two above
  EXPECT_EQ(switchesOf(*ky), before);
  EXPECT_EQ(seen_.count("policy="), policies + 1);
}

TEST_F(KyService, CommandLineFieldsOfPushes) {
  pairDevice(kWalletA);
  FakeClock clock;
  auto ky = source([&clock] { return clock.now(); });
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x"));

  base::Json revoked = base::Json::array();
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    if (i % 20 == 0) {
      revoked.push_back(7);
      revoked.push_back("short");
      revoked.push_back(delegID(i) + "A");
      revoked.push_back(nullptr);
    }
    revoked.push_back(delegID(i));
    if (want.size() < 128) want.push_back(delegID(i));
  }
  const std::string name40(40, 'n');
  // No "enabled": the command-line fields still apply.
  push({{"cli_revoked", revoked}, {"cli_new", {{"id", delegID(900)}, {"name", name40}, {"fp", "ABCD EF01 2345 6789 abcd ef01 2345 6789"}}}});
  push({{"cli_new", {{"id", delegID(901)}, {"name", 5}, {"fp", "abcd ef01 2345 6789 abcd ef01 2345 6789"}}}});
  push({{"cli_new", {{"id", "not-an-id"}, {"name", "x"}}}, {"cli_revoked", {"bad", 1}}});
  policy({{"enabled", true}});
  std::lock_guard lock(seen_.mu_);
  ASSERT_EQ(seen_.revoked.size(), 1u);
  EXPECT_EQ(seen_.revoked[0], want);
  ASSERT_EQ(seen_.cliNew.size(), 2u);
  EXPECT_EQ(seen_.cliNew[0].ID, delegID(900));
  EXPECT_EQ(seen_.cliNew[0].Name, std::string(32, 'n'));
  EXPECT_EQ(seen_.cliNew[0].KeyID, "");
  EXPECT_EQ(seen_.cliNew[0].Notified, clock.now());
  EXPECT_EQ(seen_.cliNew[1].Name, "");
  EXPECT_EQ(seen_.cliNew[1].KeyID, "abcdef0123456789");
  EXPECT_TRUE(seen_.cliNew[1].Perms.empty());
}

TEST_F(KyService, ActionPushesRunBoundedAndValidatedTasks) {
  pairDevice(kWalletA);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> started;
  int finished = 0;
  KySourceConfig cfg = baseConfig(dir_.str(), seen_, [] { return std::chrono::system_clock::now(); });
  cfg.OnAttnAction = [&](const std::string& rid, const std::string& a) {
    std::unique_lock lock(mu);
    started.push_back(rid + "/" + a);
    cv.notify_all();
    if (a == "boom") {
      ++finished;
      throw std::runtime_error("action failed");
    }
    cv.wait_for(lock, 30s, [&] { return release; });
    ++finished;
    cv.notify_all();
  };
  KySource ky(std::move(cfg));
  ASSERT_TRUE(ky.SendAttnActionResult(bg(), kRid, "x"));
  auto action = [&](std::string rid, std::string a) { push({{"rid", std::move(rid)}, {"a", std::move(a)}}, "termAttnAction"); };

  const std::string dropped = "audit:event=attn_phone_dropped reason=busy";
  // Pushes one action and waits until it runs; an action task that has just ended may
  // still hold its slot for a moment, so a drop is retried.
  auto startOne = [&](const std::string& a) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::size_t n;
      {
        std::lock_guard lock(mu);
        n = started.size();
      }
      const int d = seen_.count(dropped);
      action(kRid, a);
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 20s, [&] { return started.size() > n || seen_.count(dropped) > d; })) return false;
      if (started.size() > n) return true;
      lock.unlock();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto waitFinished = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return finished >= n; });
  };

  // Pushes that fail a check leave no trace.
  push({{"rid", kRid}, {"a", "open"}, {"x", 1}}, "termAttnAction");
  push({{"rid", kRid}}, "termAttnAction");
  action(kRid.substr(1), "open");
  action(kRid + "0", "open");
  action("0123456789ABCDEF0123456789abcdef", "open");
  action(kRid, std::string(684, 'a'));
  action(kRid, "open.now");
  action(kRid, "");
  push({{"rid", 5}, {"a", "open"}}, "termAttnAction");

  // Four run at once (the longest action text among them); the fifth is dropped.
  const std::string longest(683, 'z');
  for (const std::string& a : {longest, std::string("a-1"), std::string("a-2"), std::string("a_3")}) ASSERT_TRUE(startOne(a)) << a;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(started.size(), 4u) << "the invalid pushes started nothing";
    EXPECT_EQ(started[0], kRid + "/" + longest);
  }
  action(kRid, "fifth");
  ASSERT_TRUE(seen_.waitCount(dropped, 1));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(waitFinished(4));

  // An action that throws gives its slot back like the others.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  ASSERT_TRUE(startOne("boom"));
  ASSERT_TRUE(waitFinished(5));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(startOne("again-" + std::to_string(i)));
  const int drops = seen_.count(dropped);
  action(kRid, "sixth");
  ASSERT_TRUE(seen_.waitCount(dropped, drops + 1));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(waitFinished(9));

  // With actions switched off, pushes are ignored.
  policy({{"enabled", true}, {"attn_act", false}});
  const int dropsBefore = seen_.count(dropped);
  action(kRid, "off");
  policy({{"enabled", true}});
  std::lock_guard lock(mu);
  EXPECT_EQ(started.size(), 9u);
  EXPECT_EQ(seen_.count(dropped), dropsBefore);
}

TEST_F(KyService, OversizedMessageDropsTheLinkAndWaitingCallsGetNoAnswer) {
  pairDevice(kWalletA);
  auto ky = source();
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x"));
  kyCommand({{"cmd", "ky.silent"}, {"method", "termAttnActionResult"}});
  std::size_t mark = h_->mark();
  std::vector<std::future<std::expected<void, std::string>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&ky, i] { return ky->SendAttnActionResult(bg(), kRid, std::to_string(i)); }));
  for (int i = 0; i < 500 && events(mark, "ky.call", "termAttnActionResult").size() < 3; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(events(mark, "ky.call", "termAttnActionResult").size(), 3u);

  // A message of exactly the limit is read (and dropped: it is no call's reply).
  kyCommand({{"cmd", "ky.send"}, {"size", kKyMaxMessage}});
  policy({{"enabled", true}});
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(events(mark, "ky.link_close").empty());

  kyCommand({{"cmd", "ky.send"}, {"size", kKyMaxMessage + 1}});
  ASSERT_TRUE(h_->waitEvent("ky.link_close", base::Json::object(), 10s, mark));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrNoAnswer);
  }

  // A call whose context ends gets the same answer and leaves the link up.
  mark = h_->mark();
  ASSERT_TRUE(ky->ReportAttn(bg(), "reconnects", false));
  auto late = ky->SendAttnActionResult(base::Context::withTimeout(bg(), 300ms), kRid, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kErrNoAnswer);
  kyCommand({{"cmd", "ky.unscript"}});
  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "y"));
  EXPECT_EQ(events(mark, "ky.link_open").size(), 1u) << "one reconnection after the oversized message";
}

TEST_F(KyService, ReportsAndTheirRefusals) {
  pairDevice(kWalletA);
  auto ky = source();
  std::size_t mark = h_->mark();

  // A seat report without an admin fails before anything is dialled.
  SeatReport noAdmin{"", "seat", 1, 2};
  auto r0 = ky->SendSeatReport(bg(), noAdmin);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error(), kErrSeatOff);
  EXPECT_TRUE(events(mark, "ky.link_open").empty());

  ASSERT_TRUE(ky->SendAttnActionResult(bg(), kRid, "x"));  // connects: every switch on
  ASSERT_TRUE(ky->ReportAttn(bg(), "sealed-body", true));
  ASSERT_TRUE(ky->SendBootHint(bg(), true));
  ASSERT_TRUE(ky->SendSeatReport(bg(), SeatReport{"admin@x", "seat-1", -3, 250}));
  ASSERT_TRUE(ky->SendSeatReport(bg(), SeatReport{"admin@x", "seat-2", std::nullopt, 7}));
  EXPECT_EQ(events(mark, "ky.call", "termAttnReport").at(0)["params"], (base::Json{{"ct", "sealed-body"}, {"alert", true}}));
  EXPECT_EQ(events(mark, "ky.call", "termBootHint").at(0)["params"], (base::Json{{"on", true}}));
  auto seats = events(mark, "ky.call", "termSeatReport");
  ASSERT_EQ(seats.size(), 2u);
  EXPECT_EQ(seats[0]["params"], (base::Json{{"admin", "admin@x"}, {"seat", "seat-1"}, {"agents", 0}, {"sessions", 99}}));
  EXPECT_EQ(seats[1]["params"], (base::Json{{"admin", "admin@x"}, {"seat", "seat-2"}, {"sessions", 7}}));
  for (const auto& e : events(mark, "ky.call")) {
    if (e["method"] == "imOnline") continue;
    EXPECT_EQ(e["token"], creds().HostToken);
  }

  // A reply without "code" is a success.
  kyCommand({{"cmd", "ky.reply"}, {"method", "termBootHint"}, {"omitCode", true}, {"times", 1}});
  EXPECT_TRUE(ky->SendBootHint(bg(), false));

  // Refusals.
  struct Refusal {
    const char* method;
    std::function<std::expected<void, std::string>()> run;
    std::string_view err;
  };
  const Refusal refusals[] = {
      {"termAttnReport", [&] { return ky->ReportAttn(bg(), "b", false); }, kErrAttnRefused},
      {"termAttnActionResult", [&] { return ky->SendAttnActionResult(bg(), kRid, "r"); }, kErrAttnResultRefused},
      {"termBootHint", [&] { return ky->SendBootHint(bg(), true); }, kErrBootRefused},
      {"termSeatReport", [&] { return ky->SendSeatReport(bg(), SeatReport{"a", "s", {}, {}}); }, kErrSeatRefused},
  };
  for (const Refusal& rf : refusals) {
    kyCommand({{"cmd", "ky.reply"}, {"method", rf.method}, {"code", 9}, {"times", 1}});
    auto r = rf.run();
    ASSERT_FALSE(r) << rf.method;
    EXPECT_EQ(r.error(), rf.err);
  }

  // Live counts: the service asks for them in its reply.
  kyCommand({{"cmd", "ky.reply"}, {"method", "termAttnReport"}, {"result", {{"counts", true}}}, {"times", 1}});
  mark = h_->mark();
  ASSERT_TRUE(ky->ReportAttnLive(bg(), "b", false, KySource::LiveCounts{1, 2, 3}));
  EXPECT_EQ(events(mark, "ky.call", "termAttnReport").at(0)["params"]["live"], (base::Json{{"w", 1}, {"n", 2}, {"d", 3}}));
  EXPECT_TRUE(ky->CountsWanted());
  ASSERT_TRUE(ky->ReportAttnLive(bg(), "b", false, std::nullopt));
  EXPECT_FALSE(ky->CountsWanted());

  // Switched off by the service.
  policy({{"enabled", false}});
  EXPECT_EQ(ky->ReportAttn(bg(), "b", false).error(), kErrAttnOff);
  EXPECT_EQ(ky->SendBootHint(bg(), true).error(), kErrBootOff);
  EXPECT_EQ(ky->SendSeatReport(bg(), SeatReport{"a", "s", {}, {}}).error(), kErrSeatOff);
  EXPECT_TRUE(ky->SendAttnActionResult(bg(), kRid, "no precondition"));
}

TEST_F(KyService, DeskCalls) {
  pairDevice(kWalletA);
  auto ky = source();
  std::size_t mark = h_->mark();
  auto unknown = ky->DeskCall(bg(), "deskHostOther", base::Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kErrDeskMethod);
  EXPECT_TRUE(events(mark, "ky.link_open").empty());

  struct Case {
    base::Json reply;  // ky.reply members
    std::int64_t code;
    std::optional<base::Json> result;
  };
  const Case cases[] = {
      {{{"code", 0}, {"result", {{"ok", 1}}}}, 0, base::Json{{"ok", 1}}},
      {{{"code", 7}, {"result", {{"x", "y"}}}}, 7, base::Json{{"x", "y"}}},
      {{{"code", -2}, {"result", "text"}}, -2, std::nullopt},
      {{{"code", 2.5}}, -1, base::Json::object()},
      {{{"code", "0"}}, -1, base::Json::object()},
      {{{"omitCode", true}}, -1, base::Json::object()},
  };
  for (const char* method : {"deskHostAuth", "deskHostRegister", "deskHostCodeAuth"}) {
    for (const Case& c : cases) {
      base::Json cmd = c.reply;
      cmd["cmd"] = "ky.reply";
      cmd["method"] = method;
      cmd["times"] = 1;
      kyCommand(cmd);
      mark = h_->mark();
      auto r = ky->DeskCall(bg(), method, {{"sdp", "offer"}});
      ASSERT_TRUE(r) << method << " " << c.reply.dump() << ": " << r.error();
      EXPECT_EQ(r->Code, c.code) << c.reply.dump();
      EXPECT_EQ(r->Result, c.result) << c.reply.dump();
      auto sent = events(mark, "ky.call", method);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["params"], (base::Json{{"sdp", "offer"}}));
      EXPECT_EQ(sent[0]["token"], creds().HostToken);
    }
  }
  // A call that gets no answer is "not reachable"; the link stays.
  kyCommand({{"cmd", "ky.silent"}, {"method", "deskHostAuth"}});
  mark = h_->mark();
  auto none = ky->DeskCall(base::Context::withTimeout(bg(), 300ms), "deskHostAuth", base::Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrDeskUnreachable);
  ASSERT_TRUE(ky->DeskCall(bg(), "deskHostRegister", base::Json::object()));
  EXPECT_TRUE(events(mark, "ky.link_open").empty());
}

TEST_F(KyService, DeskTokenOnlyInCodeMode) {
  SetCodeModeActive([] { return true; });
  pairDevice("");
  RefreshResult r = refreshToken(bg(), dir_.str(), true);
  ASSERT_FALSE(r.Err) << r.Err->message();
  const Credentials c = creds();
  ASSERT_FALSE(c.DeskToken.empty());
  ASSERT_TRUE(c.HostToken.empty());
  auto ky = source();
  std::size_t mark = h_->mark();

  auto auth = ky->DeskCall(bg(), "deskHostAuth", base::Json::object());
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error(), kErrDeskUnreachable);
  EXPECT_TRUE(events(mark, "ky.call", "deskHostAuth").empty());
  EXPECT_EQ(events(mark, "ky.call", "imOnline").at(0)["token"], c.DeskToken);
  ASSERT_TRUE(ky->DeskCall(bg(), "deskHostRegister", base::Json::object()));
  EXPECT_EQ(events(mark, "ky.call", "deskHostRegister").at(0)["token"], c.DeskToken);
  EXPECT_EQ(ky->PairedWallet(), "");

  // Host tickets fall back to the desk token only while code terminals are allowed.
  auto t = ky->HostTicket(bg());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().refusal->Reason, "ky_unreachable");
  EXPECT_TRUE(events(mark, "ky.call", "termHostTicket").empty());
  SetCodeTermAllowed([] { return true; });
  kyCommand({{"cmd", "ky.reply"}, {"method", "termHostTicket"}, {"result", {{"ticket", "code-ticket"}}}, {"times", 1}});
  auto t2 = ky->HostTicket(bg());
  ASSERT_TRUE(t2) << t2.error().text;
  auto sent = events(mark, "ky.call", "termHostTicket");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["token"], c.DeskToken);
  EXPECT_EQ(sent[0]["params"]["code_term"], true);

  // Without code mode there is no usable token at all.
  SetCodeModeActive(nullptr);
  ky->Close();
  auto t3 = ky->HostTicket(bg());
  ASSERT_FALSE(t3);
  EXPECT_EQ(t3.error().refusal->Reason, "ky_unreachable");
}

// ---- The upkeep pass ----------------------------------------------------------------

TEST_F(KyService, DeviceRefusalsBackOffAndMarkTheLostRegistration) {
  pairDevice("");
  FakeClock clock;
  auto ky = source([&clock] { return clock.now(); });
  kyCommand({{"cmd", "ky.httpReply"}, {"path", "/termhost/token"}, {"status", 401}, {"times", 0},
             {"json", {{"ok", false}, {"error", "unauthorized"}, {"detail", "unknown_device"}}}});
  const int minutes[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 360, 360};
  for (int m : minutes) {
    std::size_t mark = h_->mark();
    ky->Maintain(bg());
    EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), 1u) << m;
    EXPECT_EQ(seen_.last("audit:event=host_token_backoff"),
              "audit:event=host_token_backoff reason=unauthorized minutes=" + std::to_string(m) + " hint=run_mossgate-host_pair");
    clock.advance(std::chrono::minutes(m) - 1s);
    mark = h_->mark();
    ky->Maintain(bg());
    EXPECT_TRUE(events(mark, "ky.pair_call", "/termhost/token").empty()) << "still backing off after " << m;
    clock.advance(1s);
  }
  EXPECT_EQ(seen_.count("audit:event=host_token_refused reason=unauthorized"), 11);
  EXPECT_EQ(seen_.count("audit:event=registration_lost"), 1) << "audited once";
  EXPECT_EQ(seen_.last("audit:event=registration_lost"),
            "audit:event=registration_lost device=" + creds().DeviceID + " hint=set_up_again");
  EXPECT_TRUE(RegistrationLost(dir_.str()));

  // The service knows the device again: the next due pass succeeds and clears the marker.
  kyCommand({{"cmd", "ky.httpReset"}});
  const std::size_t mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), 1u);
  EXPECT_FALSE(RegistrationLost(dir_.str()));
  EXPECT_EQ(seen_.count("audit:event=host_token_refused"), 11);
  EXPECT_EQ(seen_.count("audit:event=registration_lost"), 1);
}

TEST_F(KyService, NewCredentialsEndTheBackOff) {
  pairDevice("");
  FakeClock clock;
  auto ky = source([&clock] { return clock.now(); });
  kyCommand({{"cmd", "ky.httpReply"}, {"path", "/termhost/token"}, {"status", 401}, {"times", 0},
             {"json", {{"ok", false}, {"error", "revoked"}}}});
  std::size_t mark = h_->mark();
  ky->Maintain(bg());
  ky->Maintain(bg());
  clock.advance(30s);
  ky->Maintain(bg());
  EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), 1u);
  EXPECT_EQ(seen_.last("audit:event=host_token_backoff"), "audit:event=host_token_backoff reason=revoked minutes=1 hint=run_mossgate-host_pair");
  EXPECT_FALSE(RegistrationLost(dir_.str())) << "only an unknown device marks the registration lost";

  Credentials c = creds();
  c.DeviceSecret = std::string(43, 'B');
  ASSERT_TRUE(SaveCredentials(dir_.str(), c));
  mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), 1u) << "replaced credentials end the back-off";
  EXPECT_EQ(seen_.count("audit:event=host_token_backoff"), 2);
  EXPECT_EQ(seen_.last("audit:event=host_token_backoff"), "audit:event=host_token_backoff reason=revoked minutes=1 hint=run_mossgate-host_pair");
}

TEST_F(KyService, ForcedRefreshesAreSpacedAndRefusedConnectsBackOff) {
  pairDevice(kWalletA);
  FakeClock clock;
  const base::SysTime t0 = clock.now();
  auto ky = source([&clock] { return clock.now(); });
  // The token route answers with a token valid for a month that the link does not know,
  // so every imOnline is refused.
  kyCommand({{"cmd", "ky.httpReply"}, {"path", "/termhost/token"}, {"times", 0},
             {"json", {{"ok", true}, {"status", "paired"}, {"token", "ht_unknown"}, {"wallet", kWalletA},
                       {"token_expires_at", base::formatRFC3339(t0 + std::chrono::hours(24 * 30))}}}});
  struct Step {
    std::chrono::seconds at;
    std::size_t refreshes, onlines;
  };
  const Step steps[] = {
      {0s, 1, 1},   // due: refresh, connect, refused
      {5s, 1, 1},   // the refusal forces a refresh although the token is good for a month
      {15s, 0, 1},  // forced again but only 10 s after the last one; the connect back-off is 10 s
      {35s, 1, 1},  // 30 s after the last forced refresh
      {36s, 0, 0},  // connect back-off: 40 s
  };
  for (const Step& st : steps) {
    clock.set(t0 + st.at);
    const std::size_t mark = h_->mark();
    ky->Maintain(bg());
    EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), st.refreshes) << st.at.count();
    EXPECT_EQ(events(mark, "ky.call", "imOnline").size(), st.onlines) << st.at.count();
  }
  EXPECT_EQ(seen_.count("audit:event=ky_online_refused reason=imonline_refused"), 4);
  EXPECT_FALSE(ky->AttnAllowed());

  // The real token route again: the next forced refresh brings a token the link accepts,
  // and the link connects once its back-off has passed.
  kyCommand({{"cmd", "ky.httpReset"}});
  clock.set(t0 + 74s);
  std::size_t mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), 1u);
  EXPECT_TRUE(events(mark, "ky.call", "imOnline").empty());
  clock.set(t0 + 75s);
  mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_TRUE(events(mark, "ky.pair_call").empty());
  EXPECT_EQ(events(mark, "ky.call", "imOnline").size(), 1u);
  EXPECT_EQ(seen_.last("audit:event=ky_online"), "audit:event=ky_online");
  EXPECT_TRUE(ky->AttnAllowed());
  clock.set(t0 + 76s);
  mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_TRUE(events(mark, "ky.pair_call").empty());
  EXPECT_TRUE(events(mark, "ky.call").empty()) << "online: nothing to do";
}

TEST_F(KyService, HostTicketRefusalsForceARefreshUnlessBusyOrRate) {
  pairDevice(kWalletA);
  FakeClock clock;
  auto ky = source([&clock] { return clock.now(); });
  ky->Maintain(bg());
  ASSERT_TRUE(ky->AttnAllowed());
  struct Case {
    int code;
    base::Json result;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {429, {{"reason", "rate"}}, 0},
      {503, {{"reason", "busy"}}, 0},
      {403, {{"reason", "unknown_host"}}, 1},
      {0, base::Json::object(), 0},  // no ticket: refused, but no refresh
      {401, base::Json::object(), 1},
  };
  for (const Case& c : cases) {
    kyCommand({{"cmd", "ky.reply"}, {"method", "termHostTicket"}, {"code", c.code}, {"result", c.result}, {"times", 1}});
    ASSERT_FALSE(ky->HostTicket(bg()));
    clock.advance(31s);
    const std::size_t mark = h_->mark();
    ky->Maintain(bg());
    EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), c.refreshes) << c.result.dump();
  }
}

TEST_F(KyService, PairingCompletesThenEnablesThenMeetsAnotherWallet) {
  pairDevice("", /*enableAfterPairing=*/true);
  FakeClock clock;
  auto ky = source([&clock] { return clock.now(); });
  std::size_t mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), 1u);
  EXPECT_TRUE(events(mark, "ky.link_open").empty()) << "no token yet";

  kyCommand({{"cmd", "ky.pair"}, {"code", code_}, {"wallet", kWalletA}});
  clock.advance(3s);
  mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_TRUE(events(mark, "ky.pair_call").empty()) << "a live pairing code is polled every 6 s";
  clock.advance(3s);
  ky->Maintain(bg());
  EXPECT_EQ(events(mark, "ky.pair_call", "/termhost/token").size(), 1u);
  EXPECT_EQ(seen_.last("audit:event=pairing "), "audit:event=pairing status=paired wallet=" + kWalletA + " terminal_enabled=true");
  EXPECT_EQ(seen_.last("wallet="), "wallet=" + kWalletA);
  EXPECT_EQ(events(mark, "ky.call", "imOnline").size(), 1u) << "the link connects in the same pass";
  EXPECT_EQ(seen_.count("audit:event=terminal_enabled"), 0) << "not with a wallet change";
  EXPECT_TRUE(ReadOptIn(dir_.str()));
  EXPECT_FALSE(LoadConfig(dir_.str()).first.EnableAfterPairing);
  EXPECT_EQ(ky->PairedWallet(), kWalletA);

  // Enable-after-pairing on a paired host: the next due pass confirms and audits it.
  Config cfg = LoadConfig(dir_.str()).first;
  cfg.EnableAfterPairing = true;
  ASSERT_TRUE(SaveConfig(dir_.str(), cfg));
  ASSERT_TRUE(WriteOptIn(dir_.str(), false));
  clock.advance(10min);
  ky->Maintain(bg());
  EXPECT_EQ(seen_.last("audit:event=terminal_enabled"),
            "audit:event=terminal_enabled after=pairing_confirmed wallet=" + kWalletA);
  EXPECT_TRUE(ReadOptIn(dir_.str()));

  // The owner expects another wallet now: refused, the hook hears "", the link drops.
  cfg = LoadConfig(dir_.str()).first;
  cfg.ExpectWallet = kWalletB;
  ASSERT_TRUE(SaveConfig(dir_.str(), cfg));
  clock.advance(10min);
  mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_EQ(seen_.last("audit:event=pairing_refused"), "audit:event=pairing_refused reason=unexpected_wallet wallet=" + kWalletA +
                                                          " expected=" + kWalletB + " hint=run_mossgate-host_pair");
  EXPECT_EQ(seen_.last("wallet="), "wallet=");
  EXPECT_TRUE(h_->waitEvent("ky.link_close", base::Json::object(), 10s, mark));
  EXPECT_EQ(ky->PairedWallet(), "");
  // A refused wallet stops refreshing and connecting.
  clock.advance(10min);
  mark = h_->mark();
  ky->Maintain(bg());
  EXPECT_TRUE(events(mark, "ky.pair_call").empty());
  EXPECT_TRUE(events(mark, "ky.link_open").empty());
}

TEST(KyUpkeep, ConnectFailuresBackOffAndPassesNeverOverlap) {
  testsupport::TempDir dir;
  FakeClock clock;
  const base::SysTime t0 = clock.now();
  Credentials creds = pairedCredentials(t0);
  creds.TokenExpiresAt = base::formatRFC3339(t0 + 50s);  // no usable token: nothing is dialled
  ASSERT_TRUE(SaveCredentials(dir.str(), creds));
  Config cfg;
  cfg.ServerURL = "http://127.0.0.1:9";
  ASSERT_TRUE(SaveConfig(dir.str(), cfg));

  std::mutex mu;
  std::condition_variable cv;
  int dials = 0;
  bool block = false, blocked = false;
  Seen seen;
  KySourceConfig kc = baseConfig(dir.str(), seen, [&clock] { return clock.now(); });
  kc.Dialer = [&](const base::ContextPtr&, const std::string& url, const auto& headers)
      -> std::expected<std::unique_ptr<net::WebSocket>, std::string> {
    std::unique_lock lock(mu);
    ++dials;
    EXPECT_EQ(url, "ws://127.0.0.1:9/websocket");
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "mossgate-host/0.3.45"}}));
    if (block) {
      blocked = true;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return !block; });
    }
    return std::unexpected(std::string("dial refused"));
  };
  KySource ky(std::move(kc));
  auto dialCount = [&] {
    std::lock_guard lock(mu);
    return dials;
  };
  ky.Maintain(base::Context::background());
  EXPECT_EQ(dialCount(), 0);

  creds.TokenExpiresAt = base::formatRFC3339(t0 + std::chrono::hours(24 * 30));
  ASSERT_TRUE(SaveCredentials(dir.str(), creds));
  clock.advance(60s);
  ky.Maintain(base::Context::background());
  ASSERT_EQ(dialCount(), 1);
  for (int wait : {5, 10, 20, 40, 80, 160, 300, 300}) {
    const int before = dialCount();
    clock.advance(std::chrono::seconds(wait) - 1s);
    ky.Maintain(base::Context::background());
    EXPECT_EQ(dialCount(), before) << "waiting " << wait;
    clock.advance(1s);
    ky.Maintain(base::Context::background());
    EXPECT_EQ(dialCount(), before + 1) << "after " << wait;
  }
  EXPECT_EQ(seen.count("audit:event=ky_online_refused"), 0) << "a failed dial is no refusal";

  // A pass that finds another one running returns at once.
  {
    std::lock_guard lock(mu);
    block = true;
  }
  clock.advance(300s);
  std::thread first([&] { ky.Maintain(base::Context::background()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked; }));
  }
  const int inside = dialCount();
  clock.advance(1h);
  ky.Maintain(base::Context::background());
  EXPECT_EQ(dialCount(), inside);
  {
    std::lock_guard lock(mu);
    block = false;
    cv.notify_all();
  }
  first.join();
}

}  // namespace
}  // namespace mossgate::termhost
