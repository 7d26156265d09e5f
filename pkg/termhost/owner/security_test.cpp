// The security feature in a session manager: alerts raised by connecting wallets, the
// security item, and every operation of the security page from fake phones.
#include "pkg/termhost/owner/security.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/exec/grant_test_store.h"
#include "pkg/termhost/exec/session_audit.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kOwner = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
constexpr const char* kStranger = "0x1111111111111111111111111111111111111111";
const std::string kDeleg = "AAAAAAAAAAAAAAAAAAAAAA";  // 22 base64 characters, 16 bytes

struct Phone : testing::PhoneLink {
  // One security request and its reply (null when none came).
  Json sec(const std::string& body, std::uint32_t session = 0, std::chrono::milliseconds wait = 10s) {
    base::Bytes p{kAttnOpSec};
    p.insert(p.end(), body.begin(), body.end());
    ctl.send(kFrameAttn, 0, session, p);
    auto f = ctl.waitFrame(
        [](const Frame& f) { return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAttnMarkSec; },
        wait);
    if (!f) return Json(nullptr);
    return Json::parse(std::string(f->Payload.begin() + 1, f->Payload.end()));
  }
  Json op(const std::string& op, Json extra = Json::object()) {
    Json r = {{"v", 1}, {"req", "0123456789abcdef"}, {"op", op}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return sec(base::marshalJSON(r));
  }
  // The protocol error word that ended the connection, if one came.
  std::string endedWith(std::chrono::milliseconds wait = 10s) {
    auto f = ctl.waitFrame([](const Frame& f) { return f.Type == kFrameError; }, wait);
    if (!f || f->Payload.size() < 6) return {};
    return std::string(f->Payload.begin() + 6, f->Payload.end());
  }
};

class SecFeature : public ::testing::Test {
 protected:
  ~SecFeature() override { stop(); }

  void start() {
    devices_ = std::make_shared<DeviceStore>();
    devices_->Now = [this] { return now(); };
    GrantConfig gc;
    gc.SecSettings = [this] { return sec_->secSettings(*m_); };
    gc.Settings = [this] { return settings(); };
    gc.Dir = tmp_.str();
    gc.Now = [this] { return now(); };
    grants_ = std::make_shared<GrantTable>(std::move(gc));
    grants_->latch().configure(tmp_.str(), store_);

    AttnSecConfig sc;
    sc.Devices = devices_;
    sc.Settings = [this] { return settings(); };
    sc.Fingerprint = "fp-text";
    sc.Dir = tmp_.str();
    sc.Log = [this](std::size_t n) -> std::expected<std::vector<std::string>, std::string> {
      auto r = ReadSessionAudit(tmp_.str(), n);
      if (!r) return r;
      return std::vector<std::string>(r->rbegin(), r->rend());
    };
    sc.CliKeys = [] {
      AttnSecCliKey k;
      k.ID = kDeleg;
      k.Name = "laptop";
      return std::vector<AttnSecCliKey>{k};
    };
    sc.BlockCli = [this](std::string_view id, bool block) -> std::expected<void, std::string> {
      blocked_.push_back(std::string(block ? "+" : "-") + std::string(id));
      return {};
    };
    sc.ExecApprovalOff = [this]() -> std::expected<void, std::string> {
      edit([](attnbase::AttnSecSettings& s) { s.ExecApproval = false; });
      return {};
    };
    sc.SetCliInbox = [this](bool on) -> std::expected<void, std::string> {
      edit([on](attnbase::AttnSecSettings& s) { s.CliInbox = on; });
      return {};
    };
    sc.SetMcpMode = [this](std::string_view mode) -> std::expected<void, std::string> {
      edit([mode](attnbase::AttnSecSettings& s) { s.McpMode = std::string(mode); });
      return {};
    };
    sc.Grants = grants_;
    sc.PowerLocked = [this](Manager&) { return power_; };
    sc.PowerClearLocked = [this](Manager&) { power_.until = {}; };
    sc.PowerCancel = [this](const PowerMark&) -> std::expected<bool, std::string> { return cancel_; };
    sec_ = std::make_shared<AttnSec>(std::move(sc));

    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kOwner;
      return k;
    };
    AttnSec::install(sec_, co);
    AttnConfig ac;
    ac.Now = [this] { return now(); };
    ac.Tick = std::chrono::milliseconds(-1);
    ac.Enabled = [this] { return attnOn_.load(); };
    feat_ = std::make_shared<AttnFeature>(ac, "", std::move(co));
    sec_->attach(feat_.get());
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      audit_.emplace_back(l);
    };
    mc.MaxClients = 16;
    mc.Features = {feat_, grants_, sec_};
    m_ = Manager::NewManager(std::move(mc));
  }
  void stop() {
    phones_.clear();
    if (m_) {
      m_->Stop();
      m_->WaitTasks(10s);
      m_.reset();
    }
  }

  base::SysTime now() const { return base::SysTime(std::chrono::milliseconds(nowMs_.load())); }
  attnbase::AttnSecSettings settings() {
    std::lock_guard lk(mu_);
    return settings_;
  }
  void edit(const std::function<void(attnbase::AttnSecSettings&)>& f) {
    std::lock_guard lk(mu_);
    f(settings_);
  }
  bool audited(std::string_view what) {
    std::lock_guard lk(mu_);
    for (const auto& l : audit_)
      if (l.find(what) != std::string::npos) return true;
    return false;
  }

  static Actor wallet(const std::string& w, const std::string& kid = {}) {
    Actor a;
    a.Kind = std::string(kActorWallet);
    a.Wallet = w;
    a.DeviceKID = kid;
    return a;
  }
  Phone& connect(const Actor& a, const std::string& label) {
    phones_.push_back(testing::newPhone<Phone>(m_, label, a, testing::OnRefused::end));
    return *phones_.back();
  }
  Phone& owner(const std::string& kid = {}) { return connect(wallet(kOwner, kid), "owner" + std::to_string(++n_)); }

  std::vector<AttnItem> items() {
    std::lock_guard lk(m_->mu());
    return sec_->secItemsLocked(*m_);
  }

  testsupport::TempDir tmp_;
  std::atomic<std::int64_t> nowMs_{1'700'000'000'000};
  std::atomic<bool> attnOn_{true};
  std::mutex mu_;
  attnbase::AttnSecSettings settings_{true, true, {}, false, false, "normal", false};
  std::vector<std::string> audit_, blocked_;
  std::shared_ptr<attnbase::BaseStore> store_;
  std::shared_ptr<DeviceStore> devices_;
  std::shared_ptr<GrantTable> grants_;
  std::shared_ptr<AttnSec> sec_;
  std::shared_ptr<AttnFeature> feat_;
  std::shared_ptr<Manager> m_;
  ExecPowerState power_;
  std::expected<bool, std::string> cancel_ = false;
  std::vector<std::unique_ptr<Phone>> phones_;
  int n_ = 0;
};

TEST_F(SecFeature, ForeignWalletRaisesOneAlertAndTheOwnerAcknowledges) {
  start();
  Phone& me = owner();
  EXPECT_TRUE(items().empty());  // the owner's own wallet raises nothing
  connect(wallet(kStranger), "w1");
  connect(wallet("0X" + std::string(kStranger).substr(2)), "w3");
  auto it = items();
  ASSERT_EQ(it.size(), 1u);
  EXPECT_EQ(it[0].Sid, kSecItemSid);
  EXPECT_EQ(it[0].Kind, "security");
  EXPECT_EQ(it[0].Name, "Security");
  EXPECT_EQ(it[0].Src, "host");
  ASSERT_EQ(it[0].Sec["events"].size(), 1u);
  EXPECT_EQ(it[0].Sec["events"][0]["what"], "wallet");
  EXPECT_EQ(it[0].Sec["events"][0]["ref"], "0x1111..1111");
  EXPECT_TRUE(audited("event=sec_alert what=wallet ref=\"0x1111..1111\""));

  EXPECT_EQ(me.op("ack", {{"attn", std::string(32, 'f')}})["err"], "gone");
  EXPECT_EQ(items().size(), 1u);
  Json ok = me.op("ack", {{"attn", it[0].Attn}});
  EXPECT_EQ(ok, (Json{{"v", 1}, {"req", "0123456789abcdef"}, {"op", "ack"}, {"ok", true}}));
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(audited("event=sec_ack client=owner1"));
  // The file follows (written after the lock is released).
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = testsupport::readText(tmp_.path() / "attn_security.json");
    if (text.find("\"attn\"") == std::string::npos && !text.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "{\"v\":1,\"events\":[],\"wallets\":[\"0x1111111111111111111111111111111111111111\"]}\n");
  // The wallet stays known after the acknowledgement.
  connect(wallet(kStranger), "w4");
  EXPECT_TRUE(items().empty());
}

TEST_F(SecFeature, SecurityOffRecordsNothing) {
  settings_.Security = false;
  start();
  connect(wallet(kStranger), "w1");
  sec_->SecRaise(*m_, "cli_key", "k", "abcd1234");
  EXPECT_TRUE(items().empty());
  {
    std::lock_guard lk(m_->mu());
    EXPECT_TRUE(sec_->alertsLocked().events().empty());
  }
  Json r = owner().op("info");
  EXPECT_EQ(r["info"]["security"], false);
  EXPECT_EQ(r["info"]["events"], Json::array());
}

TEST_F(SecFeature, OnlyTheOwnerMayUseThePage) {
  start();
  Actor cli;
  cli.Kind = std::string(kActorCli);
  cli.DelegID = kDeleg;
  cli.Name = "k";
  // (Guests' attention frames are refused by the session core before any feature.)
  for (const Actor& a : {cli, wallet(kStranger)}) {
    Phone& p = connect(a, "x" + a.Kind);
    for (const char* op : {"info", "ack", "exec_off"}) {
      Json r = p.op(op);
      EXPECT_EQ(r["err"], "not_permitted") << a.Kind << " " << op;
      EXPECT_FALSE(r.contains("info"));
      EXPECT_TRUE(audited(std::string("client=x") + a.Kind)) << a.Kind;
      EXPECT_TRUE(audited(std::string("op=\"") + op + "\" reason=not_permitted"));
    }
  }
  EXPECT_TRUE(settings_.ExecApproval);
}

TEST_F(SecFeature, MalformedRequestsAndTheFrameGate) {
  start();
  Phone& p = owner();
  Json big = {{"v", 1}, {"req", "0123456789abcdef"}, {"op", "info"}, {"name", ""}};
  std::string body = base::marshalJSON(big);
  big["name"] = std::string(2049 - body.size(), 'x');
  body = base::marshalJSON(big);
  ASSERT_EQ(body.size(), 2049u);
  Json r = p.sec(body);
  EXPECT_EQ(r, (Json{{"v", 1}, {"req", ""}, {"op", ""}, {"ok", false}, {"err", "bad_request"}}));
  for (const std::string& b : {std::string(R"({"v":2,"req":"0123456789abcdef","op":"info"})"),
                               std::string(R"({"v":1,"req":"0123456789ABCDEF","op":"info"})"),
                               std::string(R"({"v":1,"req":"0123456789abcdef","op":"nope"})"),
                               std::string(R"({"v":1,"req":"0123456789abcdef","op":"audit","n":"x"})"),
                               std::string(R"([1,2])")}) {
    EXPECT_EQ(p.sec(b)["err"], "bad_request") << b;
  }
  // A frame for a session, or with attention off: the error frame "attn", no reply.
  auto gated = [&](std::uint32_t session) {
    const std::string body = R"({"v":1,"req":"0123456789abcdef","op":"info"})";
    base::Bytes pl{kAttnOpSec};
    pl.insert(pl.end(), body.begin(), body.end());
    p.ctl.send(kFrameAttn, 0, session, pl);
    auto f = p.ctl.waitFrame([](const Frame& f) { return f.Type == kFrameError || f.Type == kFrameAttn; }, 5s);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kFrameError) << "a reply instead of the error frame";
    EXPECT_EQ(std::string(f->Payload.begin() + 6, f->Payload.end()), "attn");
  };
  gated(7);
  attnOn_ = false;
  gated(0);
}

TEST_F(SecFeature, CardListsTheLiveClientsAndNoBaselineKeys) {
  start();
  Phone& me = owner("00112233aabbccdd");
  Phone& other = connect(wallet(std::string(kStranger)), "w1");
  Actor cli;
  cli.Kind = std::string(kActorCli);
  cli.Name = "tab\there";
  cli.KeyID = "abcdef0123456789";
  cli.DelegID = kDeleg;
  connect(cli, "cli1");
  Json info = me.op("info")["info"];
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fp", "security", "exec_approval", "exec_allow", "cli_inbox", "cli_gui",
                                            "code_term_ro", "dev_you", "cli", "clients", "events", "mcp_mode"}));
  EXPECT_EQ(info["fp"], "fp-text");
  EXPECT_EQ(info["mcp_mode"], "normal");
  EXPECT_EQ(info["cli"][0]["id"], kDeleg);
  ASSERT_EQ(info["clients"].size(), 3u);
  EXPECT_EQ(info["clients"][0]["dev"], "00112233aabbccdd");
  EXPECT_EQ(info["clients"][0]["kind"], "wallet");
  EXPECT_EQ(info["clients"][0]["wallet"], "0x2c75..5c23");
  EXPECT_EQ(info["clients"][0]["you"], true);
  EXPECT_EQ(info["clients"][0]["since"], nowMs_.load());
  EXPECT_FALSE(info["clients"][1].contains("you"));
  EXPECT_EQ(info["clients"][2], (Json{{"id", info["clients"][2]["id"]}, {"kind", "cli"}, {"name", "tab_here"},
                                      {"key", "abcdef01"}, {"since", nowMs_.load()}}));
  // The events of the stranger's alert show while security is on.
  EXPECT_EQ(info["events"].size(), 1u);
  // A connection that is closing is no longer listed.
  other.c->Close();
  info = me.op("info")["info"];
  EXPECT_EQ(info["clients"].size(), 2u);
}

TEST_F(SecFeature, KickAndAudit) {
  start();
  Phone& me = owner();
  Phone& other = connect(wallet(kOwner), "second");
  EXPECT_EQ(me.op("kick", {{"client", me.c->id()}})["err"], "self");
  EXPECT_EQ(me.op("kick", {{"client", 99999}})["err"], "gone");
  EXPECT_EQ(me.op("kick", {{"client", other.c->id()}})["ok"], true);
  EXPECT_EQ(other.endedWith(), "kicked");
  EXPECT_TRUE(audited("event=sec_kick client=owner1 target=second"));

  // Rows: n outside 1..200 gives up to 200; a reply beyond the frame limit is cut.
  {
    std::ofstream f(tmp_.path() / "audit.jsonl");
    for (int i = 0; i < 300; ++i) f << "{\"ev\":\"e" << i << "\",\"pad\":\"" << std::string(400, 'p') << "\"}\n";
  }
  for (int n : {0, -3, 500}) {
    Json r = me.op("audit", {{"n", n}});
    ASSERT_TRUE(r.contains("rows")) << r.dump().substr(0, 200);
    // 200 rows of ~430 bytes exceed 65,518 bytes: cut by a quarter to 150, keeping
    // the first (oldest) ones.
    EXPECT_EQ(r["rows"].size(), 150u) << n;
    EXPECT_EQ(r["rows"][0]["ev"], "e100");
    EXPECT_EQ(r["rows"][149]["ev"], "e249");
  }
  Json small = me.op("audit", {{"n", 3}});
  ASSERT_EQ(small["rows"].size(), 3u);
  EXPECT_EQ(small["rows"][2]["ev"], "e299");
  edit([](attnbase::AttnSecSettings& s) { s.Security = false; });
  EXPECT_EQ(me.op("audit")["err"], "off");
}

TEST_F(SecFeature, BlockUnblockAndSwitches) {
  start();
  Phone& me = owner();
  EXPECT_EQ(me.op("block", {{"id", "short"}})["err"], "bad_request");
  EXPECT_EQ(me.op("unblock", {{"id", "BBBBBBBBBBBBBBBBBBBBBA"}})["err"], "unknown_key");
  EXPECT_EQ(me.op("block", {{"id", kDeleg}})["ok"], true);
  EXPECT_EQ(me.op("unblock", {{"id", kDeleg}})["ok"], true);
  EXPECT_EQ(blocked_, (std::vector<std::string>{"+" + kDeleg, "-" + kDeleg}));
  EXPECT_TRUE(audited("event=sec_block client=owner1 deleg=AAAAAAAA"));

  EXPECT_EQ(me.op("mcp_mode", {{"id", "Trust"}})["err"], "bad_request");
  EXPECT_EQ(me.op("mcp_mode", {{"id", "trust"}})["ok"], true);
  EXPECT_EQ(settings().McpMode, "trust");
  EXPECT_TRUE(audited("event=sec_mcp_mode client=owner1 mode=trust"));
  EXPECT_EQ(me.op("cli_inbox_on")["ok"], true);
  EXPECT_TRUE(settings().CliInbox);
  // A switch whose writer is not configured.
  EXPECT_EQ(me.op("cli_gui_on")["err"], "bad_request");
  EXPECT_EQ(me.op("job_stop", {{"id", "j1"}})["err"], "gone");
  EXPECT_EQ(me.op("grant_stop", {{"id", "g000000000000"}})["err"], "gone");
}

TEST_F(SecFeature, ExecOffWaitsForTheOwnersSignature) {
  auto store = std::make_shared<FakeStore>();
  attnbase::AttnSecSettings stored{true, true, {}, false, false, "normal", false};
  store->loadResult = std::optional<attnbase::AttnSecSettings>(stored);
  store->answers = {attnbase::BaseAnswer{false, "owner_signature", "nonce-1", "uid:501", stored}};
  store_ = store;
  start();
  grants_->latch().refresh();  // the load
  Phone& me = owner();
  Json info = me.op("info")["info"];
  EXPECT_FALSE(info.contains("base_unsigned"));
  ASSERT_EQ(me.op("exec_off")["ok"], true);
  EXPECT_FALSE(settings().ExecApproval);
  // The keeper is asked by a task; the card then holds the pending baseline.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!info.contains("base_unsigned") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    info = me.op("info")["info"];
  }
  ASSERT_TRUE(info.contains("base_unsigned")) << info;
  EXPECT_EQ(info["base_nonce"], "nonce-1");
  EXPECT_EQ(info["base_sid"], "uid:501");
  EXPECT_NE(info["base_changes"].get<std::string>().find("exec"), std::string::npos) << info["base_changes"];
  EXPECT_EQ(info["exec_approval"], false);  // in effect at once
  for (const char* k : {"base_pending", "base_stored", "base_pending_json"}) EXPECT_TRUE(info.contains(k)) << k;
  const std::string hash = info["base_unsigned"];

  const std::string sig = "0x" + std::string(130, 'a');
  struct Case {
    Json extra;
    std::string err;
  } cases[] = {
      {{{"id", hash}, {"sig", "0x" + std::string(131, 'a')}, {"ts", 5}}, "bad_request"},
      {{{"id", hash}, {"sig", "0X" + std::string(130, 'a')}, {"ts", 5}}, "bad_request"},
      {{{"id", hash}, {"sig", sig}, {"ts", 0}}, "bad_request"},
      {{{"id", std::string(64, '0')}, {"sig", sig}, {"ts", 5}}, "bad_request"},  // not the pending hash
  };
  for (const auto& c : cases) EXPECT_EQ(me.op("base_sign", c.extra)["err"], c.err) << c.extra;
  store->answers = {attnbase::BaseAnswer{true, {}, {}, {}, {}}};
  EXPECT_EQ(me.op("base_sign", {{"id", hash}, {"sig", sig}, {"ts", 5}})["ok"], true);
  EXPECT_EQ(store->stores.back().sig, sig);
  EXPECT_FALSE(store->stores.back().base.ExecApproval);
  EXPECT_FALSE(me.op("info")["info"].contains("base_unsigned"));
  EXPECT_EQ(me.op("base_sign", {{"id", hash}, {"sig", sig}, {"ts", 5}})["err"], "gone");
  EXPECT_TRUE(audited("event=sec_base_signed client=owner1 base=" + hash.substr(0, 12)));
}

TEST_F(SecFeature, DeviceOperations) {
  start();
  const base::Bytes k1(65, 4), k2(65, 5);
  devices_->Commit(kOwner, k1, "phone one");
  devices_->Commit(kOwner, k2, "phone two");
  const std::string d1 = DeviceKID(k1), d2 = DeviceKID(k2);
  Phone& me = owner(d1);
  Phone& a = owner(d2);
  Phone& b = owner(d2);
  EXPECT_EQ(me.op("dev_revoke", {{"id", d1}})["err"], "self");
  EXPECT_EQ(me.op("dev_revoke", {{"id", "XYZ"}})["err"], "bad_request");
  EXPECT_EQ(me.op("dev_rename", {{"id", d2}, {"name", "old phone"}})["ok"], true);
  EXPECT_EQ(me.op("dev_revoke", {{"id", d2}})["ok"], true);
  EXPECT_EQ(a.endedWith(), "device_revoked");
  EXPECT_EQ(b.endedWith(), "device_revoked");
  EXPECT_EQ(me.op("dev_revoke", {{"id", d2}})["err"], "gone");
  EXPECT_TRUE(audited("event=sec_dev_revoke client=owner1 dev=" + d2.substr(0, 8)));
  // One enrolled device left: strict mode needs force.
  EXPECT_EQ(me.op("dev_strict_on")["err"], "few_devices");
  EXPECT_EQ(me.op("dev_strict_on", {{"force", true}})["ok"], true);
  EXPECT_EQ(me.op("info")["info"]["dev_strict"], true);
  EXPECT_EQ(me.op("dev_strict_off")["ok"], true);
  // A client without an allowed device of its own may not approve.
  Phone& nodev = owner();
  EXPECT_EQ(nodev.op("dev_approve", {{"id", d2}})["err"], "not_registered");
}

TEST_F(SecFeature, PowerCancel) {
  start();
  Phone& me = owner();
  EXPECT_EQ(me.op("power_cancel")["err"], "gone");
  power_.until = now() + 30s;
  power_.mark.known = true;
  cancel_ = std::unexpected(std::string(kPowerOwnUnknown));
  EXPECT_EQ(me.op("power_cancel")["err"], "failed");
  EXPECT_TRUE(audited("event=exec_power_cancel_failed client=owner1 reason=not_ours"));
  EXPECT_EQ(me.op("info")["info"]["power_until"], base::unixMillis(power_.until));
  cancel_ = false;
  EXPECT_EQ(me.op("power_cancel")["ok"], true);
  EXPECT_TRUE(audited("event=exec_power_cancelled client=owner1"));
  EXPECT_EQ(me.op("power_cancel")["err"], "gone");
  power_.until = now() + 30s;
  cancel_ = true;  // nothing ran any more
  EXPECT_EQ(me.op("power_cancel")["err"], "gone");
  EXPECT_TRUE(audited("event=exec_power_cancel_gone client=owner1"));
  // An end that has passed.
  power_.until = now() - 1s;
  EXPECT_EQ(me.op("power_cancel")["err"], "gone");
}

}  // namespace
}  // namespace mossgate::termhost
