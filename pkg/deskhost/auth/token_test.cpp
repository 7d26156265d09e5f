#include "pkg/deskhost/auth/token.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace mossgate::deskhost::auth {
namespace {

const std::string kWallet = "0x" + std::string(20, 'a') + std::string(20, 'B');
const std::string kNonce = "mossgate-p2p-auth:v2:12345678:29000000:abcdefgh";
const std::string kSig = "0x" + std::string(130, 'c');

std::string dot(const std::string& role = "owner", const std::string& tail = "") {
  return "evm." + role + "." + kWallet + "." + kNonce + "." + kSig + tail;
}

// A JSON owner token with the given members added to (or replacing) the valid ones.
std::string json(const std::string& extra = "", bool withRole = false) {
  std::string s = R"({"wallet":")" + kWallet + R"(","nonce":")" + kNonce + R"(","signature":")" + kSig +
                  R"(","wallet_type":"evm")";
  if (withRole) s += R"(,"wallet_role":1)";
  return s + extra + "}";
}

std::string reasonOf(std::string_view token, bool codeMode = true) {
  auto c = ParseTokenMode(token, codeMode);
  return c ? "" : c.error().Reason;
}

TEST(ParseTokenMode, RefusalWords) {
  struct Case {
    std::string name, token;
    bool codeMode;
    std::string reason;
  };
  std::string exact4096 = dot("owner", ".30.");
  exact4096 += std::string(4096 - exact4096.size(), 'x');
  const Case cases[] = {
      {"empty", "", true, "token_empty"},
      {"4096 bytes", exact4096, true, ""},
      {"4097 bytes", exact4096 + "x", true, "token_too_long"},
      {"code with a newline, code mode on", "Abcd1234\n", true, "code_malformed"},
      {"code with a newline, code mode off", "Abcd1234\n", false, "password_only"},
      {"code, code mode off", "Abcd1234", false, "password_only"},
      {"eight lower-case letters", "abcdefgh", true, "code_malformed"},
      {"a hyphen", "Abcd-1234", true, "code_malformed"},
      {"17 characters", "Abcdefgh12345678X", true, "code_malformed"},
      {"129 bytes without dots", std::string(129, 'a'), true, "token_malformed"},
      {"an array", "[1]", true, "token_malformed"},
      {"invalid JSON", "{\"signature\":", true, "token_malformed"},
      {"JSON and more", json() + "x", true, "token_malformed"},
      {"no signature, no password", "{}", true, "no_signature"},
      {"blank password", R"({"password":"  "})", true, "no_signature"},
      {"null", "null", true, "code_malformed"},
      {"role as text", json(R"(,"wallet_role":"1")"), true, ""},
      {"role 1.5", json(R"(,"wallet_role":1.5)"), true, "unknown_role"},
      {"role -1", json(R"(,"wallet_role":-1)"), true, "unknown_role"},
      {"role 3", json(R"(,"wallet_role":3)"), true, "unknown_role"},
      {"role 1e30", json(R"(,"wallet_role":1e30)"), true, "unknown_role"},
      {"role 2", json(R"(,"wallet_role":2)"), true, "renter_role"},
      {"role 2.0", json(R"(,"wallet_role":2.0)"), true, "renter_role"},
      {"dotted OWNER", dot("OWNER"), true, ""},
      {"dotted renter", dot("renter"), true, "renter_role"},
      {"dotted, 13-digit timeout", dot("owner", ".0000000000000"), true, "bad_timeout"},
      {"dotted, timeout with a letter", dot("owner", ".12a"), true, "bad_timeout"},
      {"dotted, trailing dot", dot("owner", "."), true, ""},
      {"two parts", std::string(100, 'a') + "." + std::string(100, 'b'), true, "legacy_nonce_signature"},
      {"three parts", std::string(100, 'a') + ".b." + std::string(100, 'c'), true, "token_malformed"},
      {"four parts", "evm.owner." + kWallet + "." + kNonce + std::string(60, 'n'), true, "token_malformed"},
      {"wallet type EVM", "EVM" + dot().substr(3), true, "wallet_type_not_evm"},
      {"wallet 0X", json(R"(,"wallet":"0X)" + std::string(40, 'a') + "\""), true, "bad_wallet"},
      {"wallet of 39 digits", json(R"(,"wallet":"0x)" + std::string(39, 'a') + "\""), true, "bad_wallet"},
      {"wallet not hex", json(R"(,"wallet":"0x)" + std::string(39, 'a') + "g\""), true, "bad_wallet"},
      {"no nonce", json(R"(,"nonce":"")"), true, "bad_nonce"},
      {"nonce with a space", json(R"(,"nonce":"a b")"), true, "bad_nonce"},
      {"nonce of 257 bytes", json(R"(,"nonce":")" + std::string(257, 'n') + "\""), true, "bad_nonce"},
      {"nonce of 256 bytes", json(R"(,"nonce":")" + std::string(256, 'n') + "\""), true, ""},
      {"signature of 129 digits", json(R"(,"signature":"0x)" + std::string(129, 'c') + "\""), true, "bad_signature"},
      {"signature as a number", R"({"signature":5,"password":"Abcd1234"})", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reasonOf(c.token, c.codeMode), c.reason) << c.name;
}

TEST(ParseTokenMode, ClaimsOfEachForm) {
  auto bare = ParseTokenMode("Abcd1234", true);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (Claims{"code", "", "", "", "", 0, 0, "Abcd1234", true}));

  // An empty signature with a password is a code token, not bare; both: an owner token.
  auto pw = ParseTokenMode(R"({"signature":"","password":" Abcd1234"})", true);
  EXPECT_EQ(pw.error().Reason, "code_malformed") << "the password is not trimmed";
  pw = ParseTokenMode(R"({"signature":"","password":"Abcd1234"})", true);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->Form, "code");
  EXPECT_FALSE(pw->Bare);
  auto both = ParseTokenMode(json(R"(,"password":"Abcd1234")"), true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Form, "json");

  auto j = ParseTokenMode("  \n" + json("", true), false);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (Claims{"json", kWallet, kNonce, kSig, "evm", 1, 0, "", false}));
  auto role0 = ParseTokenMode(json(R"(,"wallet_role":"1")"), false);
  ASSERT_TRUE(role0);
  EXPECT_EQ(role0->Role, 0);

  // Exact member names: "Wallet" is not "wallet".
  EXPECT_EQ(reasonOf(R"({"Signature":")" + kSig + R"("})"), "no_signature");
  EXPECT_EQ(reasonOf(json(R"(,"Wallet_Type":"evm","wallet_type":"EVM")")), "wallet_type_not_evm");

  auto d = ParseTokenMode(dot("Owner", ".000000000042.ignored.parts"), false);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Claims{"dot", kWallet, kNonce, kSig, "evm", 1, 42, "", false}));
  auto none = ParseTokenMode(dot("owner", "."), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Timeout, 0);
}

TEST(CodeShape, Bounds) {
  struct Case {
    std::string text;
    std::size_t min, max;
    bool ok;
  };
  const Case cases[] = {
      {"aB3dEf9h", 8, 16, true},     {"abcdefgh", 8, 16, false},  {"ABCD1234", 8, 16, true},
      {"12345678", 8, 16, false},    {"abcd1234", 8, 16, true},   {"Abc123", 8, 16, false},
      {"Abcdefgh12345678", 8, 16, true}, {"Abcdefgh123456789", 8, 16, false}, {"Abcd_1234", 8, 16, false},
      {"Abcd 1234", 8, 16, false},   {"Abcd1234\xc3\xa9", 8, 16, false}, {"Abcdefgh123", 8, 10, false},
      {"Abcdefg123", 8, 10, true},
  };
  for (const Case& c : cases) EXPECT_EQ(codeShape(c.text, c.min, c.max), c.ok) << c.text;
}

TEST(Claims, TextNeverShowsTheCode) {
  Claims code{"code", "", "", "", "", 0, 0, "Secret12", true};
  EXPECT_EQ(code.String(), "Claims{code}");
  std::ostringstream os;
  os << code;
  EXPECT_EQ(os.str().find("Secret12"), std::string::npos);
  Claims owner;
  owner.Form = "dot";
  owner.Wallet = kWallet;
  EXPECT_EQ(owner.String(), "Claims{dot " + kWallet + "}");
  EXPECT_EQ(RefusedError{"token_empty"}.text(), "deskhost auth: refused: token_empty");
}

}  // namespace
}  // namespace mossgate::deskhost::auth
