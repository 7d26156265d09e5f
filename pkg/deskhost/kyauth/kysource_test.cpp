// The owner-wallet authorizer with the daemon's real Ky client against the harness's Ky
// service: the service signs its allow with its ticket key, which is the host's allow
// key here.
#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "pkg/deskhost/auth/check.h"
#include "pkg/deskhost/kyauth/authorizer.h"
#include "pkg/deskhost/kyauth/owner_tokens_test_support.h"
#include "pkg/termhost/ky/kyconn.h"
#include "pkg/termhost/ky/pairing.h"
#include "pkg/termhost/store/store.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::deskhost::kyauth {
namespace {

using namespace std::chrono_literals;
using testsupport::Harness;

base::ContextPtr bg() { return base::Context::background(); }

class KySourceDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_ = testing::OwnerTokens::start();
    ASSERT_NE(tokens_, nullptr);
    testsupport::HarnessOptions o;
    o.fakes = {"ky"};
    auto h = Harness::start(o);
    ASSERT_TRUE(h) << h.error();
    h_ = std::move(*h);

    // Register and pair this host with the owner's wallet.
    termhost::PairOptions po;
    po.Dir = dir_.str();
    po.Server = h_->url("ky");
    po.Hostname = "desk-test";
    auto start = termhost::StartPairing(bg(), po);
    ASSERT_TRUE(start) << start.error().message();
    auto paired = h_->command({{"cmd", "ky.pair"}, {"code", start->Result.PairingCode}, {"wallet", testing::kOwnerWallet}});
    ASSERT_TRUE(paired) << paired.error();
    termhost::RefreshResult r = termhost::refreshToken(bg(), dir_.str(), true);
    ASSERT_FALSE(r.Err) << r.Err->message();
    device_ = termhost::LoadCredentials(dir_.str()).value_or(termhost::Credentials{}).DeviceID;
    ASSERT_FALSE(device_.empty());

    termhost::KySourceConfig c;
    c.Dir = dir_.str();
    if (auto id = termhost::LoadOrCreateIdentity(dir_.str())) c.Identity = id->identity;
    c.Dialer = termhost::DefaultKyDialer();
    c.Now = [] { return base::SysTime(std::chrono::system_clock::now()); };
    ky_ = std::make_shared<termhost::KySource>(std::move(c));

    a_ = std::make_shared<Authorizer>();
    a_->Ky = ky_;
    a_->PairedWallet = [ky = ky_.get()] { return ky->PairedWallet(); };
    a_->AllowKey = base::decodeBase64(h_->ticketPublicKey(), base::Base64::Std).value_or(base::Bytes{});
    ASSERT_EQ(a_->AllowKey.size(), 32u);
  }

  auth::CheckResult check(const std::string& token) {
    auth::Request req;
    req.DeviceID = device_;
    req.ControllerIP = "198.51.100.4";
    return auth::Check(bg(), a_, token, req);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testing::OwnerTokens> tokens_;
  std::unique_ptr<Harness> h_;
  std::string device_;
  std::shared_ptr<termhost::KySource> ky_;
  std::shared_ptr<Authorizer> a_;
};

TEST_F(KySourceDesk, AnEthersSignedTokenIsAllowedAndALinkDownIsUnreachable) {
  ASSERT_EQ(base::lowerASCII(ky_->PairedWallet()), base::lowerASCII(testing::kOwnerWallet));
  ASSERT_TRUE(h_->command({{"cmd", "ky.deskAllow"}}));
  const std::size_t mark = h_->mark();
  const testing::OwnerToken t = tokens_->token(device_);
  auth::CheckResult r = check(t.json);
  EXPECT_TRUE(r.Decision.Allow) << r.Decision.Reason;
  EXPECT_EQ(r.Decision.Kind, "owner");
  EXPECT_EQ(r.Decision.Reason, "ok");
  EXPECT_EQ(r.Decision.Wallet, testing::kOwnerWallet);
  auto call = h_->waitEvent("ky.call", {{"method", "deskHostAuth"}}, 10s, mark);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ((*call)["params"]["nonce"], t.nonce);
  EXPECT_EQ((*call)["params"]["controller_ip"], "198.51.100.4");

  // The service's refusal, with its code passed through.
  ASSERT_TRUE(h_->command({{"cmd", "ky.deskAllow"}, {"allow", false}, {"reason", "Over-Quota"}, {"err_code", 1015}}));
  r = check(tokens_->token(device_).dot);
  auth::Decision refused = auth::Refusal("ky:veruota");
  refused.ErrCode = 1015;
  EXPECT_EQ(r.Decision, refused);

  // An allow the host's clock disagrees with.
  ASSERT_TRUE(h_->command({{"cmd", "ky.deskAllow"}, {"issuedOffset", -300}}));
  EXPECT_EQ(check(tokens_->token(device_).json).Decision.Reason, "clock_skew");

  // The link goes down with the service.
  ASSERT_TRUE(h_->stop());
  EXPECT_EQ(check(tokens_->token(device_).json).Decision, auth::Refusal("ky_unreachable"));
}

}  // namespace
}  // namespace mossgate::deskhost::kyauth
