// Tickets, wallet signatures and desktop allows minted by node:crypto and ethers
// (test/harness/ticket_fixtures.js), checked against what each case must give.
#include <chrono>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/termticket/desk.h"
#include "pkg/termticket/evm.h"
#include "pkg/termticket/ticket.h"
#include "test/support/node_peer.h"

namespace mossgate::termticket {
namespace {

using base::Bytes;
using base::Json;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

base::SysTime at(std::int64_t unix) { return base::SysTime(std::chrono::seconds(unix)); }

class Minted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto out = testsupport::runNode("ticket_fixtures.js");
    if (!out) {
      error_ = new std::string(out.error());
      return;
    }
    auto json = base::parseJSON(*out);
    if (!json) {
      error_ = new std::string("fixtures are not JSON: " + out->substr(0, 200));
      return;
    }
    fixtures_ = new Json(std::move(*json));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete error_;
    fixtures_ = nullptr;
    error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(error_, nullptr) << *error_;
    ASSERT_NE(fixtures_, nullptr);
  }
  const Json& fx() { return *fixtures_; }
  Bytes key(const std::string& name) {
    auto k = base::decodeBase64Strict(fx()[name].get<std::string>(), base::Base64::Std);
    return k ? *k : Bytes{};
  }

  static Json* fixtures_;
  static std::string* error_;
};
Json* Minted::fixtures_ = nullptr;
std::string* Minted::error_ = nullptr;

TEST_F(Minted, Tickets) {
  // nullopt: the ticket verifies.
  const std::map<std::string, std::optional<Error>> want = {
      {"term", std::nullopt},
      {"term_host", std::nullopt},
      {"guest", std::nullopt},
      {"code", std::nullopt},
      {"cli", std::nullopt},
      {"expires_next_second", std::nullopt},
      {"future_60", std::nullopt},
      {"lifetime_600", std::nullopt},
      {"share_sig_capital_x", std::nullopt},
      {"unknown_keys_ignored", std::nullopt},
      {"keys_any_case", std::nullopt},
      {"wrong_kind", Error::BadClaims},
      {"wrong_key", Error::BadSignature},
      {"swapped_signature", Error::BadSignature},
      {"expired", Error::Expired},
      {"future_61", Error::IssuedInFuture},
      {"lifetime_601", Error::LifetimeTooLong},
      {"lifetime_0", Error::LifetimeTooLong},
      {"version_2", Error::BadClaims},
      {"version_string", Error::Malformed},
      {"iat_fraction", Error::Malformed},
      {"unknown_kind", Error::BadClaims},
      {"no_term_feature", Error::BadClaims},
      {"cli_without_feature", Error::BadClaims},
      {"cli_perms_reordered", Error::BadClaims},
      {"cli_key_unpadded", Error::BadClaims},
      {"guest_with_cli", Error::BadClaims},
      {"guest_without_share_feature", Error::BadClaims},
      {"share_on_term", Error::BadClaims},
      {"who_on_term", Error::BadClaims},
      {"who_bad_mask", Error::BadClaims},
      {"code_feature_on_term", Error::BadClaims},
      {"host_key_invalid", Error::BadClaims},
      {"empty_nonce", Error::BadClaims},
      {"too_long", Error::Malformed},
      {"two_dots", Error::Malformed},
      {"no_dot", Error::Malformed},
      {"short_signature", Error::Malformed},
      {"padded_claims", Error::Malformed},
      {"empty_claims", Error::Malformed},
      {"not_json", Error::Malformed},
      {"json_array", Error::Malformed},
      {"short_key", Error::SigningKeyNotConfigured},
  };
  const Json& tickets = fx()["tickets"];
  EXPECT_EQ(tickets.size(), want.size()) << "every minted case has an expectation";
  const Bytes ticketKey = key("ticket_key");
  const std::int64_t now = fx()["now"].get<std::int64_t>();
  for (const auto& [name, expected] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tickets.contains(name));
    const Json& c = tickets[name];
    Bytes k = ticketKey;
    if (c.contains("key")) k = *base::decodeBase64Strict(c["key"].get<std::string>(), base::Base64::Std);
    auto got = Verify(c["ticket"].get<std::string>(), k, at(now), c["kind"].get<std::string>());
    if (expected) {
      ASSERT_FALSE(got) << "accepted";
      EXPECT_EQ(ErrorText(got.error()), ErrorText(*expected));
    } else {
      ASSERT_TRUE(got) << ErrorText(got.error());
      EXPECT_EQ(got->Typ, c["kind"].get<std::string>());
      EXPECT_EQ(got->DeviceID, "48213379");
    }
  }
  // Decoded claims carry what was signed.
  auto cli = Verify(tickets["cli"]["ticket"].get<std::string>(), ticketKey, at(now), "term");
  ASSERT_TRUE(cli && cli->Cli);
  EXPECT_EQ(cli->Cli->Perms, (std::vector<std::string>{"exec", "shell"}));
  EXPECT_EQ(KeyID(cli->Cli->Key).size(), 16u);
  auto guest = Verify(tickets["guest"]["ticket"].get<std::string>(), ticketKey, at(now), "term-guest");
  ASSERT_TRUE(guest && guest->Share);
  EXPECT_TRUE(VerifyPersonalStrict(
      *base::decodeBase64Strict(guest->Share->Invite, base::Base64::RawURL), guest->Share->Sig,
      guest->Share->Owner));
}

TEST_F(Minted, WalletSignatures) {
  const std::map<std::string, bool> want = {
      {"ok", true},
      {"v_0", true},
      {"upper_case_digits", true},
      {"wallet_capital_x", true},
      {"wallet_upper_digits", true},
      {"empty_message", true},
      {"binary_message", true},
      {"v_29", false},
      {"v_2", false},
      {"high_s", false},
      {"capital_x_signature", false},
      {"no_prefix", false},
      {"wallet_without_prefix", false},
      {"other_wallet", false},
      {"other_message", false},
      {"r_zero", false},
      {"short", false},
  };
  const Json& wallets = fx()["wallets"];
  EXPECT_EQ(wallets.size(), want.size()) << "every minted case has an expectation";
  const std::string owner = fx()["owner"].get<std::string>();
  for (const auto& [name, ok] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(wallets.contains(name));
    const Json& c = wallets[name];
    Bytes message = fromHex(c["message"].get<std::string>());
    std::string sig = c["sig"].get<std::string>();
    EXPECT_EQ(VerifyPersonalStrict(message, sig, c["wallet"].get<std::string>()), ok);
    auto addr = RecoverPersonalStrict(message, sig);
    if (ok) {
      ASSERT_TRUE(addr);
      EXPECT_EQ(*addr, owner);  // ethers writes the address in EIP-55 form too
    } else if (!addr) {
      EXPECT_EQ(addr.error(), Error::EvmSignatureInvalid);
    }
  }
}

TEST_F(Minted, DesktopAllows) {
  const std::map<std::string, std::optional<Error>> want = {
      {"allow_ok", std::nullopt},
      {"allow_future_120", std::nullopt},
      {"allow_upper_wallet", std::nullopt},
      {"allow_121", Error::DeskAllowClock},
      {"allow_wrong_key", Error::DeskAllowBadSignature},
      {"allow_newline", Error::DeskAllowBadFields},
      {"code_ok", std::nullopt},
      {"code_short_device", Error::DeskCodeAllowBadFields},
      {"code_upper_nonce", Error::DeskCodeAllowBadFields},
      {"code_clock", Error::DeskAllowClock},
      {"code_as_wallet_text", Error::DeskCodeAllowBadSignature},
  };
  const Json& desk = fx()["desk"];
  EXPECT_EQ(desk.size(), want.size());
  const Bytes allowKey = key("allow_key");
  const auto now = at(fx()["now"].get<std::int64_t>());
  for (const auto& [name, expected] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(desk.contains(name));
    const Json& c = desk[name];
    std::optional<Error> got;
    if (c["kind"] == "wallet") {
      got = VerifyDeskAllow(allowKey, c["sig"].get<std::string>(), c["device_id"].get<std::string>(),
                            c["nonce"].get<std::string>(), c["wallet"].get<std::string>(),
                            c["issued"].get<std::int64_t>(), now);
    } else {
      got = VerifyDeskCodeAllow(allowKey, c["sig"].get<std::string>(),
                                c["device_id"].get<std::string>(), c["nonce"].get<std::string>(),
                                c["issued"].get<std::int64_t>(), now);
    }
    EXPECT_EQ(got.has_value(), expected.has_value());
    if (got && expected) {
      EXPECT_EQ(ErrorText(*got), ErrorText(*expected));
    }
  }
}

TEST_F(Minted, KeccakAndChecksumsMatchEthers) {
  for (const Json& c : fx()["keccak"]) {
    Bytes data = fromHex(c["data"].get<std::string>());
    auto h = Keccak256(data);
    EXPECT_EQ(Bytes(h.begin(), h.end()), fromHex(c["hash"].get<std::string>()))
        << data.size() << " bytes";
  }
  for (const Json& c : fx()["eip55"]) {
    auto sum = ChecksumAddress(c["lower"].get<std::string>());
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, c["checksum"].get<std::string>());
  }
}

}  // namespace
}  // namespace mossgate::termticket
