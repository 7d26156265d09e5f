#include "pkg/termcli/auth.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "test/support/node_peer.h"

namespace mossgate::termcli {
namespace {

using namespace std::chrono_literals;

std::string record(const std::string& members) {
  return R"({"v":2,"auth":"cli","ticket":"t.s","minute":29000000,"deleg":"d","deleg_sig":"0x1","sig":"s")" +
         members + "}";
}

TEST(AuthRecord, StrictReading) {
  std::string big = record(R"(,"pad":")");
  std::string fill(8192 - big.size() - 2, 'x');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", record(""), true},
      {"extra key ro", record(R"(,"ro":true)"), true},
      {"nested duplicate", record(R"(,"x":{"a":1,"a":2})"), true},
      {"minute null", R"({"v":2,"auth":"cli","ticket":"t","minute":null,"deleg":"d","deleg_sig":"0x1","sig":"s"})", true},
      {"exactly 8192 bytes", big + fill + "\"}", true},
      {"8193 bytes", big + fill + "x\"}", false},
      {"ticket and Ticket", record(R"(,"Ticket":"t.s")"), false},
      {"upper-case name alone", R"({"v":2,"auth":"cli","TICKET":"t","minute":1,"deleg":"d","deleg_sig":"0x1","sig":"s"})", false},
      {"kelvin sign folds to k", record(",\"tic\xE2\x84\xAA" "et\":\"t\""), false},
      {"long s folds to s", record(",\"\xC5\xBFig\":\"s\""), false},
      {"unknown key twice", record(R"(,"ro":1,"ro":2)"), false},
      {"v as string", R"({"v":"2","auth":"cli","ticket":"t","minute":1,"deleg":"d","deleg_sig":"0x1","sig":"s"})", false},
      {"v as float", R"({"v":2.0,"auth":"cli","ticket":"t","minute":1,"deleg":"d","deleg_sig":"0x1","sig":"s"})", false},
      {"v 3", R"({"v":3,"auth":"cli","ticket":"t","minute":1,"deleg":"d","deleg_sig":"0x1","sig":"s"})", false},
      {"auth wallet", R"({"v":2,"auth":"wallet","ticket":"t","minute":1,"deleg":"d","deleg_sig":"0x1","sig":"s"})", false},
      {"minute as string", R"({"v":2,"auth":"cli","ticket":"t","minute":"1","deleg":"d","deleg_sig":"0x1","sig":"s"})", false},
      {"minute too big", R"({"v":2,"auth":"cli","ticket":"t","minute":9223372036854775808,"deleg":"d","deleg_sig":"0x1","sig":"s"})", false},
      {"sig missing", R"({"v":2,"auth":"cli","ticket":"t","minute":1,"deleg":"d","deleg_sig":"0x1"})", false},
      {"sig null", R"({"v":2,"auth":"cli","ticket":"t","minute":1,"deleg":"d","deleg_sig":"0x1","sig":null})", false},
      {"deleg empty", R"({"v":2,"auth":"cli","ticket":"t","minute":1,"deleg":"","deleg_sig":"0x1","sig":"s"})", false},
      {"array", "[1]", false},
      {"trailing text", record("") + "x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAuthV2(c.text).has_value(), c.ok) << c.name;

  auto a = ParseAuthV2(record(R"(,"ro":true)"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->V, 2);
  EXPECT_EQ(a->Auth, "cli");
  EXPECT_EQ(a->Ticket, "t.s");
  EXPECT_EQ(a->Minute, 29000000);
  EXPECT_EQ(a->Deleg, "d");
  EXPECT_EQ(a->DelegSig, "0x1");
  EXPECT_EQ(a->Sig, "s");
}

// Statements signed by the owner's wallet (ethers) and auth signatures made by a P-256
// key (node:crypto), as a command-line client makes them.
class SignedDelegation : public ::testing::Test {
 protected:
  static constexpr const char* kOwnerKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
  static constexpr const char* kTranscript = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  static void SetUpTestSuite() {
    auto p = testsupport::NodePeer::start("sign_texts.js");
    ASSERT_TRUE(p.has_value()) << p.error();
    peer_ = std::move(*p);
  }
  static void TearDownTestSuite() { peer_.reset(); }

  struct Signed {
    std::string wallet;  // EIP-55 form
    termticket::Ticket ticket;
    AuthV2 rec;
    base::Bytes transcript;
  };

  static Signed sign(base::Json overrides = base::Json::object()) {
    base::Json req = {{"op", "delegation"},
                      {"walletKey", kOwnerKey},
                      {"name", "ci runner"},
                      {"devices", base::Json::array({"123456", "654321"})},
                      {"perms", base::Json::array({"exec", "shell"})},
                      {"issued", "2026-01-02T03:04:05Z"},
                      {"expires", "2026-02-02T03:04:05Z"},
                      {"deviceId", "654321"},
                      {"minute", 29000000},
                      {"transcript", kTranscript}};
    for (auto& [k, v] : overrides.items()) req[k] = v;
    Signed s;
    if (!peer_) return s;
    auto out = peer_->call(base::marshalJSON(req));
    EXPECT_TRUE(out.has_value()) << out.error();
    if (!out) return s;
    auto j = base::parseJSON(*out);
    EXPECT_TRUE(j.has_value() && !j->contains("error")) << *out;
    if (!j) return s;
    s.wallet = (*j)["wallet"].get<std::string>();
    s.ticket.V = 1;
    s.ticket.Typ = "term";
    s.ticket.DeviceID = req["deviceId"].get<std::string>();
    s.ticket.Features = {"term", "cli"};
    s.ticket.Cli = termticket::CliClaim{(*j)["deleg_id"].get<std::string>(), (*j)["deleg_hash"].get<std::string>(),
                                        (*j)["key"].get<std::string>(), req["perms"].get<std::vector<std::string>>()};
    s.rec.V = 2;
    s.rec.Auth = "cli";
    s.rec.Ticket = "t.s";
    s.rec.Minute = req["minute"].get<std::int64_t>();
    s.rec.Deleg = (*j)["deleg"].get<std::string>();
    s.rec.DelegSig = (*j)["deleg_sig"].get<std::string>();
    s.rec.Sig = (*j)["sig"].get<std::string>();
    for (std::size_t i = 0; i < std::string_view(kTranscript).size(); i += 2)
      s.transcript.push_back(static_cast<std::uint8_t>(std::stoi(std::string(kTranscript).substr(i, 2), nullptr, 16)));
    return s;
  }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  static inline std::unique_ptr<testsupport::NodePeer> peer_;
};

base::SysTime at(std::string_view t) { return *base::parseRFC3339(t); }

TEST_F(SignedDelegation, AcceptedWithEveryOwnerSpelling) {
  Signed s = sign();
  ASSERT_FALSE(s.wallet.empty());
  const auto now = at("2026-01-10T00:00:00Z");
  std::string upper = "0X" + s.wallet.substr(2);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& owner : {s.wallet, lower(s.wallet), upper}) {
    auto st = CheckAuthV2(s.ticket, owner, s.transcript, now, s.rec, nullptr);
    ASSERT_TRUE(st.has_value()) << owner << ": " << st.error();
    EXPECT_EQ(st->Wallet, lower(s.wallet));
    EXPECT_EQ(st->Name, "ci runner");
    EXPECT_EQ(st->Devices, (std::vector<std::string>{"123456", "654321"}));
    EXPECT_EQ(st->Build().value(), s.rec.Deleg);  // the JavaScript text is canonical
  }
  // The record as the client sends it reads back field for field.
  base::Json wire = {{"v", 2}, {"auth", "cli"}, {"ticket", s.rec.Ticket}, {"minute", s.rec.Minute},
                     {"deleg", s.rec.Deleg}, {"deleg_sig", s.rec.DelegSig}, {"sig", s.rec.Sig}};
  auto parsed = ParseAuthV2(base::marshalJSON(wire));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(CheckAuthV2(s.ticket, s.wallet, s.transcript, now, *parsed, nullptr).has_value());
}

TEST_F(SignedDelegation, EachStepRefuses) {
  Signed s = sign();
  ASSERT_FALSE(s.wallet.empty());
  Signed highS = sign({{"highS", true}});
  Signed allDevices = sign({{"devices", "*"}, {"deviceId", "999999"}});
  const auto now = at("2026-01-10T00:00:00Z");
  const std::string owner = lower(s.wallet);

  // A statement changed after signing, with the claim's hash following the change, so
  // that only the owner's signature can tell.
  auto tampered = [&](std::string_view from, std::string_view to) {
    Signed t = s;
    t.rec.Deleg.replace(t.rec.Deleg.find(from), from.size(), to);
    t.ticket.Cli->DelegHash = termticket::DelegHash(base::asBytes(t.rec.Deleg));
    return t;
  };

  struct Case {
    std::string name;
    Signed in;
    std::string owner;
    base::SysTime now;
    RevokedFn revoked;
    std::string_view want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto edit, std::string_view want) {
    Case c{std::move(name), s, owner, now, nullptr, want};
    edit(c);
    cases.push_back(std::move(c));
  };
  add("no cli claim", [](Case& c) { c.in.ticket.Cli.reset(); }, kReasonTicketKind);
  add("statement with trailing line feed", [](Case& c) { c.in.rec.Deleg += "\n"; }, kReasonDelegFormat);
  add("another owner", [](Case& c) { c.owner = "0x0000000000000000000000000000000000000001"; }, kReasonDelegMismatch);
  add("no owner", [](Case& c) { c.owner = ""; }, kReasonDelegMismatch);
  add("claim for another delegation", [](Case& c) { c.in.ticket.Cli->DelegID = "AAAAAAAAAAAAAAAAAAAAAA"; },
      kReasonDelegMismatch);
  add("claim for another key",
      [](Case& c) { c.in.ticket.Cli->Key = "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU="; },
      kReasonDelegMismatch);
  add("claim hash of another text", [](Case& c) { c.in.ticket.Cli->DelegHash = termticket::DelegHash(base::asBytes("x")); },
      kReasonDelegMismatch);
  add("claim perms differ", [](Case& c) { c.in.ticket.Cli->Perms = {"exec"}; }, kReasonDelegMismatch);
  add("name changed after signing", [&](Case& c) { c.in = tampered("name: ci runner", "name: ci runnex"); },
      kReasonDelegSig);
  add("devices widened after signing", [&](Case& c) { c.in = tampered("devices: 123456,654321", "devices: *"); },
      kReasonDelegSig);
  add("owner signature damaged",
      [](Case& c) { c.in.rec.DelegSig[20] = c.in.rec.DelegSig[20] == 'a' ? 'b' : 'a'; }, kReasonDelegSig);
  add("expired", [](Case& c) { c.now = at("2026-02-02T03:04:05Z"); }, kReasonDelegExpired);
  add("issued 61 s ahead", [](Case& c) { c.now = at("2026-01-02T03:03:04Z"); }, kReasonDelegExpired);
  add("device not listed", [](Case& c) { c.in.ticket.DeviceID = "111111"; }, kReasonDelegDevice);
  add("revoked", [](Case& c) { c.revoked = [id = c.in.ticket.Cli->DelegID](std::string_view d) { return d == id; }; },
      kReasonDelegRevoked);
  add("transcript of another connection", [](Case& c) { c.in.transcript[0] ^= 1; }, kReasonCliSig);
  add("minute other than signed", [](Case& c) { c.in.rec.Minute += 1; }, kReasonCliSig);
  add("high s", [&](Case& c) { c.in = highS; c.owner = lower(highS.wallet); }, kReasonCliSig);
  add("padded signature", [](Case& c) { c.in.rec.Sig += "=="; }, kReasonCliSig);

  for (const auto& c : cases) {
    auto got = CheckAuthV2(c.in.ticket, c.owner, c.in.transcript, c.now, c.in.rec, c.revoked);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }

  // The edges that pass: issued exactly 60 s ahead, one second before expiry, a
  // revocation lookup that knows other ids, and "*" covering any device.
  EXPECT_TRUE(CheckAuthV2(s.ticket, owner, s.transcript, at("2026-01-02T03:03:05Z"), s.rec, nullptr).has_value());
  EXPECT_TRUE(CheckAuthV2(s.ticket, owner, s.transcript, at("2026-02-02T03:04:04Z"), s.rec, nullptr).has_value());
  EXPECT_TRUE(CheckAuthV2(s.ticket, owner, s.transcript, now, s.rec, [](std::string_view) { return false; })
                  .has_value());
  auto all = CheckAuthV2(allDevices.ticket, lower(allDevices.wallet), allDevices.transcript, now, allDevices.rec, nullptr);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_TRUE(all->AllDevices);
}

}  // namespace
}  // namespace mossgate::termcli
