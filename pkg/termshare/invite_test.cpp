#include "pkg/termshare/invite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "test/support/node_peer.h"

namespace mossgate::termshare {
namespace {

constexpr const char* kGuest = "0x8ba1f109551bd432803012645ac136ddd64dba72";

struct Fields {
  std::string device = "123456", session = "7:1700000000123", guest = kGuest, mode = "rw",
              grants = "approve", issued = "1700000000", expires = "1700086400",
              id = "0123456789abcdef0123456789abcdef";
  std::string text() const {
    return "mossgate-term-share:v1\ndevice:" + device + "\nsession:" + session + "\nguest:" + guest +
           "\nmode:" + mode + "\ngrants:" + grants + "\nissued:" + issued + "\nexpires:" + expires + "\nid:" + id;
  }
};

TEST(Invite, ParsesCanonicalText) {
  auto inv = Parse(Fields{}.text());
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->Device, "123456");
  EXPECT_EQ(inv->Sid, 7u);
  EXPECT_EQ(inv->Created, 1700000000123u);
  EXPECT_EQ(inv->Guest, kGuest);
  EXPECT_EQ(inv->Mode, "rw");
  EXPECT_TRUE(inv->Approve);
  EXPECT_EQ(inv->Issued, 1700000000);
  EXPECT_EQ(inv->Expires, 1700086400);
  EXPECT_EQ(inv->ID, "0123456789abcdef0123456789abcdef");
}

TEST(Invite, FieldRules) {
  struct Case {
    const char* name;
    void (*edit)(Fields&);
    bool ok;
  } cases[] = {
      {"watch only without grants", [](Fields& f) { f.mode = "ro"; f.grants = ""; }, true},
      {"ro with approve", [](Fields& f) { f.mode = "ro"; }, false},
      {"mode other", [](Fields& f) { f.mode = "RW"; }, false},
      {"grants other", [](Fields& f) { f.grants = "admin"; }, false},
      {"exactly one day", [](Fields& f) { f.expires = "1700086400"; }, true},
      {"one day and a second", [](Fields& f) { f.expires = "1700086401"; }, false},
      {"expires at issue", [](Fields& f) { f.expires = "1700000000"; }, false},
      {"issued zero", [](Fields& f) { f.issued = "0"; f.expires = "100"; }, false},
      {"issued leading zero", [](Fields& f) { f.issued = "01700000000"; }, false},
      {"issued 13 digits", [](Fields& f) { f.issued = "1700000000000"; f.expires = "1700000000001"; }, false},
      {"issued signed", [](Fields& f) { f.issued = "+1700000000"; }, false},
      {"sid leading zero", [](Fields& f) { f.session = "07:1700000000123"; }, false},
      {"stamp leading zero", [](Fields& f) { f.session = "7:01700000000123"; }, false},
      {"sid zero", [](Fields& f) { f.session = "0:1700000000123"; }, false},
      {"stamp zero", [](Fields& f) { f.session = "7:0"; }, false},
      {"sid max", [](Fields& f) { f.session = "4294967295:1"; }, true},
      {"sid above max", [](Fields& f) { f.session = "4294967296:1"; }, false},
      {"stamp 16 digits", [](Fields& f) { f.session = "7:1234567890123456"; }, true},
      {"stamp 17 digits", [](Fields& f) { f.session = "7:12345678901234567"; }, false},
      {"session without stamp", [](Fields& f) { f.session = "7"; }, false},
      {"session extra colon", [](Fields& f) { f.session = "7:1:2"; }, false},
      {"guest upper hex", [](Fields& f) { f.guest = "0x8BA1F109551BD432803012645AC136DDD64DBA72"; }, false},
      {"guest capital X", [](Fields& f) { f.guest = "0X8ba1f109551bd432803012645ac136ddd64dba72"; }, false},
      {"guest short", [](Fields& f) { f.guest = "0x8ba1"; }, false},
      {"device 5 digits", [](Fields& f) { f.device = "12345"; }, false},
      {"device 12 digits", [](Fields& f) { f.device = "123456789012"; }, true},
      {"device 13 digits", [](Fields& f) { f.device = "1234567890123"; }, false},
      {"device letters", [](Fields& f) { f.device = "12345a"; }, false},
      {"id upper", [](Fields& f) { f.id = "0123456789ABCDEF0123456789abcdef"; }, false},
      {"id short", [](Fields& f) { f.id = "0123456789abcdef"; }, false},
      {"blank after colon", [](Fields& f) { f.mode = " rw"; }, false},
  };
  for (const auto& c : cases) {
    Fields f;
    c.edit(f);
    auto got = Parse(f.text());
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), Error::MalformedInvite) << c.name;
    }
  }
}

TEST(Invite, TextShape) {
  const std::string good = Fields{}.text();
  std::string swapped = good;
  swapped.replace(swapped.find("mode:"), 4, "Mode");
  std::string cases[] = {
      good + "\n",                                   // ten lines
      good.substr(0, good.rfind('\n')),               // eight lines
      "mossgate-term-share:v2" + good.substr(22),     // another tag
      swapped,                                        // key spelled otherwise
      good + std::string(400 - good.size() + 1, 'a'), // too long
      "",
  };
  for (const auto& t : cases) EXPECT_FALSE(Parse(t).has_value()) << t;
  std::string crlf = good;
  crlf.insert(crlf.find("\ndevice"), "\r");
  EXPECT_FALSE(Parse(crlf).has_value());
}

TEST(Invite, CanonUint) {
  struct Case {
    const char* s;
    std::size_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 5, 0},       {"7", 1, 7},          {"10", 1, std::nullopt}, {"007", 5, std::nullopt},
      {"", 5, std::nullopt}, {"-1", 5, std::nullopt}, {"1 ", 5, std::nullopt}, {"9999999999999999", 16, 9999999999999999ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(canonUint(c.s, c.max), c.want) << c.s;
}

TEST(Invite, DecodeText) {
  EXPECT_EQ(DecodeText(base::encodeBase64("abc", base::Base64::RawURL)).value(), "abc");
  EXPECT_FALSE(DecodeText("").has_value());
  EXPECT_FALSE(DecodeText("YWJj=").has_value());  // padding is not part of the form
  EXPECT_FALSE(DecodeText("YW+j").has_value());
  EXPECT_FALSE(DecodeText(std::string(601, 'A')).has_value());
  EXPECT_FALSE(DecodeText(base::encodeBase64(std::string(401, 'x'), base::Base64::RawURL)).has_value());
  EXPECT_TRUE(DecodeText(base::encodeBase64(std::string(400, 'x'), base::Base64::RawURL)).has_value());
}

// Invites signed by the owner's wallet in JavaScript (ethers), the way the phone does.
class SignedInvite : public ::testing::Test {
 protected:
  static constexpr const char* kOwnerKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
  static constexpr const char* kOtherKey = "0x1111111111111111111111111111111111111111111111111111111111111111";

  static void SetUpTestSuite() {
    auto p = testsupport::NodePeer::start("sign_texts.js");
    ASSERT_TRUE(p.has_value()) << p.error();
    peer_ = std::move(*p);
  }
  static void TearDownTestSuite() { peer_.reset(); }

  static base::Json call(const base::Json& req) {
    if (!peer_) return {};
    auto out = peer_->call(base::marshalJSON(req));
    EXPECT_TRUE(out.has_value()) << out.error();
    if (!out) return {};
    auto j = base::parseJSON(*out);
    EXPECT_TRUE(j.has_value()) << *out;
    EXPECT_FALSE(j->contains("error")) << *out;
    return j ? *j : base::Json();
  }

  static base::Json sign(const std::string& ownerKey, const Fields& f) {
    base::Json req = {{"op", "invite"},       {"ownerKey", ownerKey}, {"guest", f.guest},
                      {"device", f.device},   {"sid", f.session.substr(0, f.session.find(':'))},
                      {"created", f.session.substr(f.session.find(':') + 1)},
                      {"mode", f.mode},       {"grants", f.grants},   {"issued", f.issued},
                      {"expires", f.expires}, {"id", f.id}};
    return call(req);
  }
  static inline std::unique_ptr<testsupport::NodePeer> peer_;

  static termticket::ShareClaim claimOf(const base::Json& s) {
    return termticket::ShareClaim{s["owner"].get<std::string>(), s["invite"].get<std::string>(),
                                  s["sig"].get<std::string>()};
  }
};

TEST_F(SignedInvite, AcceptedAndTamperedRefused) {
  Fields f;
  base::Json s = sign(kOwnerKey, f);
  ASSERT_FALSE(s.empty());
  const std::string owner = s["owner"].get<std::string>();
  std::string ownerLower = owner;
  for (auto& c : ownerLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto claim = claimOf(s);
  auto reencode = [&](void (*edit)(Fields&)) {
    Fields g = f;
    edit(g);
    return base::encodeBase64(g.text(), base::Base64::RawURL);
  };
  EXPECT_EQ(s["text"].get<std::string>(), f.text());  // both sides build the same text

  auto ok = FromClaim(claim, std::string(" ") + "0x8BA1F109551BD432803012645AC136DDD64DBA72\n", ownerLower);
  ASSERT_TRUE(ok.has_value()) << ErrorText(ok.error());
  EXPECT_EQ(ok->Text, f.text());
  EXPECT_EQ(ok->Inv.Sid, 7u);
  EXPECT_TRUE(VerifyOwner(ok->Text, claim.Sig, owner));

  struct Case {
    const char* name;
    termticket::ShareClaim claim;
    std::string ticketWallet, ownerWallet;
    Error want;
  } cases[] = {
      {"tampered grants", {owner, reencode([](Fields& g) { g.grants = ""; }), claim.Sig}, kGuest, owner,
       Error::OwnerSignature},
      {"tampered session", {owner, reencode([](Fields& g) { g.session = "8:1700000000123"; }), claim.Sig},
       kGuest, owner, Error::OwnerSignature},
      {"tampered expiry", {owner, reencode([](Fields& g) { g.expires = "1700000001"; }), claim.Sig}, kGuest,
       owner, Error::OwnerSignature},
      {"another guest's ticket", claim, "0x0000000000000000000000000000000000000001", owner,
       Error::MalformedInvite},
      {"claim names another owner", claim, kGuest, "0x0000000000000000000000000000000000000002",
       Error::OwnerSignature},
      {"signature flipped", {owner, claim.Invite, claim.Sig.substr(0, 10) + (claim.Sig[10] == 'a' ? "b" : "a") + claim.Sig.substr(11)},
       kGuest, owner, Error::OwnerSignature},
      {"capital 0X signature", {owner, claim.Invite, "0X" + claim.Sig.substr(2)}, kGuest, owner,
       Error::OwnerSignature},
      {"invite not base64url", {owner, "not*base64", claim.Sig}, kGuest, owner, Error::MalformedInvite},
  };
  for (const auto& c : cases) {
    auto got = FromClaim(c.claim, c.ticketWallet, c.ownerWallet);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << ErrorText(got.error());
  }
  EXPECT_EQ(FromClaim(std::nullopt, kGuest, owner).error(), Error::MalformedInvite);
}

TEST_F(SignedInvite, OwnerAsGuestAndForeignSigner) {
  // An invite naming the owner's own wallet as guest is refused even though signed.
  Fields self;
  base::Json who = call({{"op", "personal"}, {"key", kOwnerKey}, {"text", "x"}});
  ASSERT_TRUE(who.contains("address"));
  std::string owner = who["address"].get<std::string>();
  self.guest = owner;
  for (auto& c : self.guest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  base::Json s = sign(kOwnerKey, self);
  auto got = FromClaim(claimOf(s), self.guest, owner);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::MalformedInvite);

  // Signed by another wallet that the claim names as owner: that wallet is not ours.
  base::Json other = sign(kOtherKey, Fields{});
  auto foreign = FromClaim(claimOf(other), kGuest, owner);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), Error::OwnerSignature);
  EXPECT_TRUE(VerifyOwner(other["text"].get<std::string>(), other["sig"].get<std::string>(),
                          other["owner"].get<std::string>()));
  EXPECT_FALSE(VerifyOwner(other["text"].get<std::string>(), other["sig"].get<std::string>(), "owner"));
}

}  // namespace
}  // namespace mossgate::termshare
