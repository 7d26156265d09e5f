#include "pkg/deskhost/kyauth/authorizer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "build_config.h"
#include "pkg/base/strings.h"
#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/kyauth/owner_tokens_test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::deskhost::kyauth {
namespace {

using namespace std::chrono_literals;
using testing::kOwnerWallet;
using testing::OwnerToken;
using testing::OwnerTokens;

const std::string kDevice = "12345678";
const std::string kIP = "192.0.2.7";

using ReplyFn = std::function<std::expected<auth::DeskReply, std::string>(const base::Json& params)>;

// A Ky service played by the test: answers each call with reply.
class FakeCaller final : public auth::Caller {
 public:
  std::expected<auth::DeskReply, std::string> DeskCall(const base::ContextPtr& ctx, std::string_view method,
                                                       const base::Json& params) override {
    std::lock_guard lock(mu);
    methods.emplace_back(method);
    sent.push_back(params);
    if (auto d = ctx->deadline()) left = *d - std::chrono::steady_clock::now();
    return reply ? reply(params) : std::unexpected(std::string("desk: Ky not reachable"));
  }
  std::mutex mu;
  ReplyFn reply;
  std::vector<std::string> methods;
  std::vector<base::Json> sent;
  std::chrono::nanoseconds left{};
};

// "0x" and the address's digits in upper case.
std::string upperHex(std::string w) {
  for (std::size_t i = 2; i < w.size(); ++i) w[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[i])));
  return w;
}

auth::DeskReply reply(std::int64_t code, std::optional<base::Json> result) { return {code, std::move(result)}; }

class KyAuthorizer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tokens_ = OwnerTokens::start().release();
    if (tokens_) allowKey_ = tokens_->allowKey();
  }
  static void TearDownTestSuite() {
    delete tokens_;
    tokens_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(tokens_, nullptr);
    ASSERT_EQ(allowKey_.size(), 32u);
    now_ = std::chrono::floor<std::chrono::seconds>(base::SysTime(std::chrono::system_clock::now()));
    ky_ = std::make_shared<FakeCaller>();
    a_ = std::make_shared<Authorizer>();
    a_->Ky = ky_;
    a_->PairedWallet = [] { return base::lowerASCII(kOwnerWallet); };
    a_->Now = [this] { return now_; };
    a_->AllowKey = allowKey_;
    refused_.clear();
    a_->OnRefuse = [this](std::string_view why) { refused_.emplace_back(why); };
    ky_->reply = [this](const base::Json& p) { return allowFor(p); };
  }

  std::int64_t nowSeconds() const { return std::chrono::floor<std::chrono::seconds>(now_).time_since_epoch().count(); }

  // The service's signed allow for the call's nonce and wallet, issued at now + offset.
  std::expected<auth::DeskReply, std::string> allowFor(const base::Json& p, std::int64_t offset = 0,
                                                       std::string wallet = "") {
    if (wallet.empty()) wallet = p.value("wallet", "");
    const std::int64_t issued = nowSeconds() + offset;
    return reply(0, base::Json{{"allow", true},
                               {"wallet", wallet},
                               {"sig", tokens_->allow(kDevice, p.value("nonce", ""), wallet, issued)},
                               {"issued", issued}});
  }

  auth::Request request(const std::string& token) {
    auth::Request req;
    auto c = auth::ParseTokenMode(token, false);
    EXPECT_TRUE(c) << c.error().Reason;
    req.Claims = c.value_or(auth::Claims{});
    req.DeviceID = kDevice;
    req.ControllerIP = kIP;
    return req;
  }
  auth::Decision authorize(const auth::Request& req) { return a_->Authorize(base::Context::background(), req); }
  std::string reasonOf(const auth::Request& req) { return authorize(req).Reason; }
  OwnerToken fresh(const std::string& device = kDevice) { return tokens_->token(device); }

  static inline OwnerTokens* tokens_ = nullptr;
  static inline base::Bytes allowKey_;
  base::SysTime now_;
  std::shared_ptr<FakeCaller> ky_;
  std::shared_ptr<Authorizer> a_;
  std::vector<std::string> refused_;
};

TEST_F(KyAuthorizer, ApprovesASignedTokenThatTheServiceAllows) {
  const OwnerToken t = fresh();
  ASSERT_EQ(t.wallet, kOwnerWallet);
  auth::Decision d = authorize(request(t.json));
  auth::Decision want;
  want.Allow = true;
  want.Reason = "ok";
  want.Wallet = kOwnerWallet;
  EXPECT_EQ(d, want);
  ASSERT_EQ(ky_->methods, std::vector<std::string>{"deskHostAuth"});
  EXPECT_EQ(base::marshalJSON(ky_->sent[0]),
            base::marshalJSON(base::Json{{"wallet", t.wallet}, {"nonce", t.nonce}, {"signature", t.signature},
                                         {"wallet_type", "evm"}, {"timeout", 0}, {"controller_ip", kIP}}));
  EXPECT_LE(ky_->left, 6s);
  EXPECT_GT(ky_->left, 4s);

  // The dotted form, with its time-out passed on; a shorter call limit.
  a_->Timeout = 2s;
  const OwnerToken dotted = tokens_->token(kDevice, -1, 30);
  EXPECT_TRUE(authorize(request(dotted.dot)).Allow);
  EXPECT_EQ(ky_->sent.back().value("timeout", -1), 30);
  EXPECT_LE(ky_->left, 2s);
  EXPECT_TRUE(refused_.empty());
}

TEST_F(KyAuthorizer, LocalRefusalsNeverReachTheService) {
  struct Case {
    std::string name;
    std::function<void(auth::Request&)> edit;
    std::string want;
  };
  const ownerpin::Pin owned{kDevice, base::lowerASCII(kOwnerWallet)};
  const Case cases[] = {
      {"no caller", [&](auth::Request&) { a_->Ky = nullptr; }, "ky_no_caller"},
      {"no paired-wallet hook", [&](auth::Request&) { a_->PairedWallet = nullptr; }, "ky_no_caller"},
      {"short allow key", [&](auth::Request&) { a_->AllowKey.pop_back(); }, "no_allow_key"},
      {"role 2", [](auth::Request& r) { r.Claims.Role = 2; }, "local_role"},
      {"wallet type", [](auth::Request& r) { r.Claims.WalletType = "evm2"; }, "local_wallet_type"},
      {"wallet", [](auth::Request& r) { r.Claims.Wallet = "0x1234"; }, "local_wallet_type"},
      {"unpaired", [&](auth::Request&) { a_->PairedWallet = [] { return std::string(" \n"); }; }, "not_paired"},
      {"paired to another wallet", [&](auth::Request&) { a_->PairedWallet = [] { return "0x" + std::string(40, 'b'); }; },
       "local_not_paired_wallet"},
      {"pin required, none", [&](auth::Request&) { a_->RequirePin = true; }, "local_owner_pin_missing"},
      {"pin of another device", [&](auth::Request&) { a_->Pin = [] { return ownerpin::ReadResult(ownerpin::Pin{"654321", ""}); }; },
       "local_owner_pin_device"},
      {"pin untrusted", [&](auth::Request&) {
         a_->Pin = [] { return ownerpin::ReadResult(std::unexpected(std::string(ownerpin::kErrUntrusted))); };
       }, "local_owner_pin_invalid"},
      {"pin unowned", [&](auth::Request&) { a_->Pin = [] { return ownerpin::ReadResult(ownerpin::Pin{kDevice, ""}); }; },
       "local_owner_pin_unowned"},
      {"pin of another owner", [&](auth::Request&) {
         a_->Pin = [] { return ownerpin::ReadResult(ownerpin::Pin{kDevice, "0x" + std::string(40, 'b')}); };
       }, "local_owner_pin_wallet"},
      {"request for another device", [](auth::Request& r) { r.DeviceID = "87654321"; }, "local_nonce_wrong_device"},
      {"clock 3 minutes ahead", [&](auth::Request&) { now_ += 3min; }, "local_nonce_stale"},
      {"nonce malformed", [](auth::Request& r) { r.Claims.Nonce = "nonce"; }, "local_nonce_malformed"},
      {"flipped signature byte", [](auth::Request& r) {
         char& c = r.Claims.Signature[20];
         c = c == '0' ? '1' : '0';
       }, "local_sig"},
      {"another wallet's signature", [&](auth::Request& r) {
         r.Claims.Signature = tokens_->ask({{"op", "token"}, {"key", "0x" + std::string(64, '7')}, {"device", kDevice}})
                                  .value("signature", "");
       }, "local_sig"},
  };
  for (const Case& c : cases) {
    SetUp();
    auth::Request req = request(fresh().json);
    c.edit(req);
    auth::Decision d = authorize(req);
    EXPECT_EQ(d, auth::Refusal(c.want)) << c.name;
    EXPECT_TRUE(ky_->methods.empty()) << c.name;
    EXPECT_EQ(refused_, std::vector<std::string>{c.want}) << c.name;
  }
  // The pin that names this owner and device passes, whether required or not.
  SetUp();
  a_->RequirePin = true;
  a_->Pin = [owned] { return ownerpin::ReadResult(owned); };
  EXPECT_TRUE(authorize(request(fresh().dot)).Allow);
}

TEST_F(KyAuthorizer, ANonceIsUsedOnceEvenWhenTheServiceRefusedIt) {
  const OwnerToken t = fresh();
  ky_->reply = [](const base::Json&) { return reply(4, base::Json{{"reason", "denied"}}); };
  EXPECT_EQ(reasonOf(request(t.json)), "ky:denied");
  ky_->reply = [this](const base::Json& p) { return allowFor(p); };
  EXPECT_EQ(reasonOf(request(t.json)), "local_replay");
  EXPECT_EQ(reasonOf(request(t.dot)), "local_replay") << "the same nonce in the other form";
  EXPECT_EQ(ky_->methods.size(), 1u);
  // A failed call uses the nonce up too.
  const OwnerToken u = fresh();
  ky_->reply = nullptr;
  EXPECT_EQ(reasonOf(request(u.json)), "ky_unreachable");
  ky_->reply = [this](const base::Json& p) { return allowFor(p); };
  EXPECT_EQ(reasonOf(request(u.json)), "local_replay");
  // Six minutes later the memory has forgotten it, but the nonce is stale by then.
  now_ += 7min;
  EXPECT_EQ(reasonOf(request(u.json)), "local_nonce_stale");
}

TEST_F(KyAuthorizer, ServiceReplies) {
  struct Case {
    std::string name;
    ReplyFn reply;
    std::string want;
    std::uint32_t errCode = 1;
    bool lowerClaim = false;
  };
  const std::string other = "0x" + std::string(40, 'b');
  const Case cases[] = {
      {"call failed", nullptr, "ky_unreachable"},
      {"refusal word filtered", [](const base::Json&) { return reply(1, base::Json{{"reason", "Bad-Word_x9!"}}); },
       "ky:adord_x9"},
      {"refusal without reason", [](const base::Json&) { return reply(1, std::nullopt); }, "ky:refused"},
      {"refusal with a reason of no kept letter", [](const base::Json&) { return reply(1, base::Json{{"reason", "NO!"}}); },
       "ky:refused"},
      {"1015 passes through", [](const base::Json&) { return reply(3, base::Json{{"reason", "quota"}, {"err_code", 1015}}); },
       "ky:quota", 1015},
      {"1015 as text does not", [](const base::Json&) { return reply(3, base::Json{{"err_code", "1015"}}); }, "ky:refused"},
      {"no allow", [](const base::Json&) { return reply(0, base::Json::object()); }, "ky_malformed"},
      {"allow false", [](const base::Json&) { return reply(0, base::Json{{"allow", false}}); }, "ky_malformed"},
      {"allow as text", [](const base::Json&) { return reply(0, base::Json{{"allow", "true"}}); }, "ky_malformed"},
      {"no result", [](const base::Json&) { return reply(0, std::nullopt); }, "ky_malformed"},
      {"another wallet", [&](const base::Json& p) { return allowFor(p, 0, other); }, "ky_wallet_mismatch"},
      {"fractional issued", [&](const base::Json& p) {
         auto r = allowFor(p);
         (*r->Result)["issued"] = (*r->Result)["issued"].get<double>() + 0.5;
         return r;
       }, "ky_allow_signature"},
      {"issued as text", [&](const base::Json& p) {
         auto r = allowFor(p);
         (*r->Result)["issued"] = std::to_string(nowSeconds());
         return r;
       }, "ky_allow_signature"},
      {"issued as a whole float", [&](const base::Json& p) {
         auto r = allowFor(p);
         (*r->Result)["issued"] = static_cast<double>(nowSeconds());
         return r;
       }, "ok"},
      {"signature over another nonce", [&](const base::Json& p) {
         auto r = allowFor(p);
         (*r->Result)["sig"] = tokens_->allow(kDevice, "other", p.value("wallet", ""), nowSeconds());
         return r;
       }, "ky_allow_signature"},
      {"issued 121 s ago", [&](const base::Json& p) { return allowFor(p, -121); }, "clock_skew"},
      {"issued 121 s ahead", [&](const base::Json& p) { return allowFor(p, 121); }, "clock_skew"},
      {"issued 120 s ago", [&](const base::Json& p) { return allowFor(p, -120); }, "ok"},
      {"upper-case reply wallet, lower-case claim",
       [&](const base::Json& p) { return allowFor(p, 0, upperHex(kOwnerWallet)); }, "ok", 0, true},
  };
  for (const Case& c : cases) {
    SetUp();
    ky_->reply = c.reply;
    const OwnerToken t = fresh();
    auth::Request req = request(t.json);
    if (c.lowerClaim) req.Claims.Wallet = base::lowerASCII(req.Claims.Wallet);
    auth::Decision d = authorize(req);
    EXPECT_EQ(d.Reason, c.want) << c.name;
    EXPECT_EQ(d.Allow, c.want == "ok") << c.name;
    EXPECT_EQ(d.ErrCode, c.want == "ok" ? 0u : c.errCode) << c.name;
    if (d.Allow) {
      EXPECT_EQ(d.Wallet, req.Claims.Wallet) << c.name;
    }
    EXPECT_EQ(ky_->methods.size(), 1u) << c.name;
  }
}

TEST(KyReason, KeepsLowerCaseLettersDigitsAndUnderscores) {
  EXPECT_EQ(kyReason(std::nullopt), "refused");
  EXPECT_EQ(kyReason(base::Json::object()), "refused");
  EXPECT_EQ(kyReason(base::Json{{"reason", 5}}), "refused");
  EXPECT_EQ(kyReason(base::Json{{"Reason", "x"}}), "refused") << "exact member name";
  EXPECT_EQ(kyReason(base::Json{{"reason", "Bad-Word_x9!"}}), "adord_x9");
  EXPECT_EQ(kyReason(base::Json{{"reason", "\xc3\xa9t\xc3\xa9"}}), "t");
  EXPECT_EQ(kyReason(base::Json{{"reason", std::string(30, 'a') + "-" + std::string(30, 'b')}}),
            std::string(30, 'a') + std::string(10, 'b'));
}

TEST(NonceMemory, RemembersSixMinutesAndAtMost4096) {
  NonceMemory m;
  const base::SysTime t0 = base::SysTime(std::chrono::system_clock::now());
  EXPECT_TRUE(m.firstUse("a", t0));
  EXPECT_FALSE(m.firstUse("a", t0 + 6min)) << "expiry not yet past";
  EXPECT_TRUE(m.firstUse("a", t0 + 6min + 1ns));
  // Full: 4097 unexpired nonces refuse every new one until some expire.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(m.firstUse("n" + std::to_string(i), t0 + 7min));
  EXPECT_EQ(m.size(), 4097u);
  EXPECT_FALSE(m.firstUse("new", t0 + 7min));
  // "a" (expiry t0 + 12 min) and the others (t0 + 13 min): past both, all are dropped.
  EXPECT_TRUE(m.firstUse("new", t0 + 14min));
  EXPECT_EQ(m.size(), 1u);
}

TEST(RequirePin, OnAnInstalledHost) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv root("MOSSGATE_TEST_ROOT", tmp.str());
  if (build::isReleaseBuild()) {
    EXPECT_TRUE(requirePinDefault());
    return;
  }
  EXPECT_FALSE(requirePinDefault());
  std::filesystem::create_directories(tmp / "etc/mossgate-host");
  EXPECT_TRUE(requirePinDefault());
}

}  // namespace
}  // namespace mossgate::deskhost::kyauth
