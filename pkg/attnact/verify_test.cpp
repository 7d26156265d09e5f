// Decisions made the way the phone makes them (node:crypto, test/harness/attn_decisions.js),
// checked by Verify: the well-formed ones pass, each spoilt one gives its word, and where
// a blob breaks several rules the earliest step's word wins.
#include "pkg/attnact/verify.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "pkg/attnact/keys.h"
#include "pkg/attnact/nonce_set.h"
#include "pkg/attnact/phone_test_peer.h"
#include "pkg/attnact/reasons.h"
#include "pkg/base/base64.h"

namespace mossgate::attnact {
namespace {

using base::Json;
using testing::fromHex;
using testing::phone;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kHost = "123456";
constexpr const char* kAttn = "00112233445566778899aabbccddeeff";
constexpr std::uint32_t kSid = 7;

base::SysTime at(std::int64_t unix, std::int64_t ms = 0) {
  return base::SysTime(std::chrono::seconds(unix) + std::chrono::milliseconds(ms));
}

// The host's side of one decision: its approvers, the item the decision addresses, the
// replay set and the clock.
struct World {
  std::map<std::string, Approver> approvers;
  std::optional<Target> target;
  std::optional<Target> secondTarget;  // what the second target call sees, when set
  std::unique_ptr<NonceSet> replay = std::make_unique<NonceSet>();
  base::SysTime now = at(kNow);
  int targetCalls = 0;

  std::expected<Decision, std::string_view> verify(const std::string& blob, std::string_view device = kHost) {
    LookupFn lookup = [&](std::string_view kid) -> std::optional<Approver> {
      auto it = approvers.find(std::string(kid));
      if (it == approvers.end()) return std::nullopt;
      return it->second;
    };
    TargetFn find = [&](std::uint32_t) -> std::optional<Target> {
      ++targetCalls;
      if (targetCalls > 1 && secondTarget) return secondTarget;
      return target;
    };
    targetCalls = 0;
    return Verify(blob, device, lookup, find, *replay, now);
  }
};

class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    Json k = phone({{"op", "key"}, {"name", "a"}});
    pub_ = fromHex(k.value("pub", ""));
    kid_ = k.value("kid", "");
    ASSERT_EQ(pub_.size(), 65u);
    world_.approvers[kid_] = Approver{kid_, pub_, "Pixel", "android", "0xabc", at(kNow)};
    world_.target = Target{kSid, kAttn, "Bash", "ls -la", true, true, true, false};
  }

  // A decision blob: a fresh nonce, issued now, valid for 60 seconds, approving the
  // target's request, unless overrides say otherwise.
  Json blobReq(const Json& overrides = Json::object()) {
    static int counter = 0;
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%032x", ++counter);
    Json req = {{"op", "blob"},   {"key", "a"},      {"device", kHost}, {"sid", kSid},
                {"attn", kAttn},  {"choice", 1},     {"nonce", nonce},  {"issued", kNow},
                {"exp", kNow + 60}, {"tool", "Bash"}, {"detail", "ls -la"}};
    for (auto& [k, v] : overrides.items()) req[k] = v;
    // Times travel as decimal text: JSON numbers lose 64-bit precision in JavaScript.
    for (const char* k : {"issued", "exp"}) {
      if (req[k].is_number()) req[k] = std::to_string(req[k].get<std::int64_t>());
    }
    return req;
  }
  std::string blob(const Json& overrides = Json::object()) { return phone(blobReq(overrides)).value("blob", ""); }

  std::string word(const std::string& b) {
    auto r = world_.verify(b);
    return r ? "ok" : std::string(r.error());
  }

  base::Bytes pub_;
  std::string kid_;
  World world_;
};

TEST_F(Decisions, KeyIDAndDetailHashAreThePhones) {
  EXPECT_EQ(KeyID(pub_), kid_);
  EXPECT_NE(ParsePublicKey(pub_), nullptr);
  for (auto [tool, detail] : std::vector<std::pair<std::string, std::string>>{
           {"Bash", "ls -la"}, {"", ""}, {"Edit", "caf\xc3\xa9\nline two"}, {"a", std::string(600, 'x')}}) {
    Json h = phone({{"op", "detail_hash"}, {"tool", tool}, {"detail", detail}});
    auto mine = DetailHash(tool, detail);
    EXPECT_EQ(fromHex(h.value("hash", "")), base::Bytes(mine.begin(), mine.end())) << tool;
  }
  // The separator keeps tool and detail apart.
  EXPECT_NE(DetailHash("ab", "c"), DetailHash("a", "bc"));
}

TEST_F(Decisions, WellFormedDecisionVerifies) {
  Json req = blobReq({{"sid", 0x40000001}, {"choice", 2}, {"issued", kNow - 10}, {"exp", kNow + 110}});
  world_.target->Sid = 0x40000001;
  Json made = phone(req);
  auto parsed = ParseBlob(made.value("blob", ""));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Message, fromHex(made.value("message", "")));
  EXPECT_EQ(parsed->Signature, fromHex(made.value("sig", "")));

  auto d = world_.verify(made.value("blob", ""));
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->Device, kHost);
  EXPECT_EQ(d->Sid, 0x40000001u);
  EXPECT_EQ(d->AttnHex(), kAttn);
  EXPECT_EQ(d->Choice, kChoiceDeny);
  EXPECT_EQ(d->NonceHex(), req["nonce"].get<std::string>());
  EXPECT_EQ(d->Issued, kNow - 10);
  EXPECT_EQ(d->Exp, kNow + 110);
  EXPECT_EQ(d->KidHex(), kid_);
  EXPECT_EQ(*d, parsed->Dec);
  EXPECT_EQ(encodeMessage(*d), parsed->Message);
  EXPECT_EQ(world_.targetCalls, 2);
}

TEST_F(Decisions, MalformedBlobsAreBadFormat) {
  const std::vector<Json> spoilt = {
      {{"tamper", "pad"}},      {{"tamper", "extra_bits"}}, {{"tamper", "long"}},
      {{"tamper", "sig_len0"}}, {{"tamper", "trailing"}},   {{"tamper", "version"}},
      {{"tamper", "short"}},    {{"tamper", "magic"}},      {{"tamper", "tag"}},
      {{"tamper", "sep"}},      {{"tamper", "device_len"}}, {{"device", "12345"}},
      {{"device", "1234567890123"}}, {{"device", "12345a"}}, {{"device", ""}},
      {{"choice", 0}},          {{"choice", 3}},
  };
  for (const Json& o : spoilt) {
    Json req = blobReq(o);
    Json made = phone(req);
    const std::string text = made.value("blob", "");
    EXPECT_FALSE(ParseBlob(text).has_value()) << base::marshalJSON(o);
    EXPECT_EQ(word(text), "bad_format") << base::marshalJSON(o);
  }
  EXPECT_EQ(word(""), "bad_format");
  EXPECT_EQ(word("!!!!"), "bad_format");

  // Padding alone: the same bytes that pass unpadded are refused with "=".
  std::string good = blob();
  for (int i = 0; i < 64 && good.size() % 4 == 0; ++i) good = blob();  // DER lengths vary
  ASSERT_NE(good.size() % 4, 0u);
  std::string padded = good + std::string(4 - good.size() % 4, '=');
  EXPECT_TRUE(base::decodeBase64Strict(padded, base::Base64::URL).has_value());
  EXPECT_EQ(word(padded), "bad_format");
  // 683 characters is the longest text that is read at all.
  EXPECT_EQ(kMaxBlobText, 683u);
}

TEST_F(Decisions, AnotherHostsDecisionIsDevice) {
  EXPECT_EQ(word(blob({{"device", "654321"}})), "device");
  EXPECT_EQ(word(blob({{"device", "1234567"}})), "device");
}

TEST_F(Decisions, KeysThatDoNotMatchTheirIdAreUnknown) {
  std::string b = blob();
  // The stored id does not belong to the stored key.
  Json other = phone({{"op", "key"}, {"name", "other"}});
  world_.approvers[kid_].Pub = fromHex(other.value("pub", ""));
  EXPECT_EQ(word(b), "unknown_key");
  // Not a point on the curve.
  base::Bytes bad = pub_;
  bad[64] ^= 1;
  world_.approvers[kid_].Pub = bad;
  EXPECT_EQ(word(b), "unknown_key");
  world_.approvers.clear();
  EXPECT_EQ(word(b), "unknown_key");
}

TEST_F(Decisions, SignaturesMustBeTheKeysOverTheExactMessage) {
  for (const char* t : {"flip_msg", "other_key", "p1363", "der_padded"}) {
    EXPECT_EQ(word(blob({{"tamper", t}})), "bad_sig") << t;
  }
}

TEST_F(Decisions, TimeLimits) {
  struct Case {
    std::int64_t issued, exp;
    std::int64_t nowMs;  // milliseconds past kNow
    const char* want;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {kNow, kNow, 0, "lifetime"},
      {kNow, kNow + 120, 0, "ok"},
      {kNow, kNow + 121, 0, "lifetime"},
      {kNow + 10, kNow, 0, "lifetime"},
      {kNow + 300, kNow + 310, 0, "ok"},
      {kNow + 301, kNow + 310, 0, "too_early"},
      {kNow - 400, kNow - 300, 0, "ok"},
      {kNow - 400, kNow - 300, 999, "ok"},  // whole seconds of now
      {kNow - 400, kNow - 301, 0, "expired"},
      {kNow - 400, kNow - 300, 1000, "expired"},
      // Far-apart times must not wrap around into a short lifetime.
      {kMin + 100, kNow + 100, 0, "lifetime"},
      {kMin, kMax, 0, "lifetime"},
      {kMax - 60, kMax, 0, "too_early"},
      {kMin, kMin + 60, 0, "expired"},
  };
  for (const Case& c : cases) {
    world_.now = at(kNow, c.nowMs);
    EXPECT_EQ(word(blob({{"issued", c.issued}, {"exp", c.exp}})), c.want) << c.issued << " " << c.exp;
  }
}

TEST_F(Decisions, TooSoonKeepsTheNonce) {
  std::string b = blob();
  world_.target->TooSoon = true;
  EXPECT_EQ(word(b), "too_soon");
  EXPECT_EQ(word(b), "too_soon");
  EXPECT_EQ(world_.replay->size(), 0u);
  world_.target->TooSoon = false;
  EXPECT_EQ(word(b), "ok");
  EXPECT_EQ(word(b), "replay");
  // Too soon counts only for the item the decision names.
  world_.target->TooSoon = true;
  world_.target->Attn = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(word(blob()), "stale");
}

TEST_F(Decisions, RefusalsAfterTheReplayStepSpendTheNonce) {
  using Change = std::function<void(Target&)>;
  const std::vector<std::pair<Change, const char*>> cases = {
      {[](Target& t) { t.Attn = "0123456789abcdef0123456789abcdef"; }, "stale"},
      {[](Target& t) { t.Sid = kSid + 1; }, "stale"},
      {[](Target& t) { t.Answerable = false; }, "not_answerable"},
      {[](Target& t) { t.Detail = "ls -la /"; }, "detail"},
      {[](Target& t) { t.Tool = "Edit"; }, "detail"},
      {[](Target& t) { t.Approve = false; }, "not_permitted"},
  };
  for (const auto& [change, want] : cases) {
    World w;
    w.approvers = world_.approvers;
    w.target = world_.target;
    change(*w.target);
    std::string b = blob();
    auto r = w.verify(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), want);
    *w.target = *world_.target;
    r = w.verify(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "replay") << want;
  }
  // Gone between the two looks at the item.
  World w;
  w.approvers = world_.approvers;
  w.target = world_.target;
  w.secondTarget = Target{};
  w.secondTarget->Sid = kSid;
  w.secondTarget->Attn = "ffffffffffffffffffffffffffffffff";
  auto r = w.verify(blob());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stale");
  w.target.reset();
  w.secondTarget.reset();
  r = w.verify(blob());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stale");
}

TEST_F(Decisions, DenyOnlyItems) {
  world_.target->Approve = false;
  EXPECT_EQ(word(blob({{"choice", 2}})), "ok");
  EXPECT_EQ(word(blob({{"choice", 1}})), "not_permitted");
  world_.target->Deny = false;
  EXPECT_EQ(word(blob({{"choice", 2}})), "not_permitted");
}

TEST_F(Decisions, FullReplaySetIsBusyUntilAnEntryAges) {
  world_.replay = std::make_unique<NonceSet>(2);
  std::array<std::uint8_t, 16> n1{1}, n2{2};
  world_.replay->Use(n1, at(kNow + 100), at(kNow));
  world_.replay->Use(n2, at(kNow + 200), at(kNow));
  std::string b = blob();
  EXPECT_EQ(word(b), "busy");
  world_.now = at(kNow + 101);
  EXPECT_EQ(word(b), "ok");
  EXPECT_EQ(word(b), "replay");
}

// Each case breaks the rule of its own step and as many later ones as it can: the
// earliest step's word must win.
TEST_F(Decisions, EarliestStepWins) {
  struct Case {
    const char* want;
    Json blob;
    std::function<void(World&)> host;
  };
  auto laterAll = [](World& w) {
    w.target->TooSoon = true;
    w.target->Answerable = false;
    w.target->Approve = false;
  };
  const std::vector<Case> cases = {
      {"bad_format", {{"device", "12345"}, {"tamper", "other_key"}, {"exp", kNow - 1000}},
       [&](World& w) { w.approvers.clear(); }},
      {"device", {{"device", "654321"}, {"tamper", "other_key"}, {"exp", kNow - 1000}},
       [&](World& w) { w.approvers.clear(); }},
      {"unknown_key", {{"tamper", "other_key"}, {"issued", kNow}, {"exp", kNow}},
       [&](World& w) { w.approvers.clear(); }},
      {"bad_sig", {{"tamper", "other_key"}, {"issued", kNow + 1000}, {"exp", kNow + 999}}, laterAll},
      {"lifetime", {{"issued", kNow + 1000}, {"exp", kNow + 1000}}, laterAll},
      {"too_early", {{"issued", kNow + 301}, {"exp", kNow + 302}}, laterAll},
      {"expired", {{"issued", kNow - 500}, {"exp", kNow - 400}}, laterAll},
      {"too_soon", {{"detail", "other"}}, laterAll},
      {"busy", {{"detail", "other"}},
       [&](World& w) {
         w.replay = std::make_unique<NonceSet>(1);
         w.replay->Use({9}, at(kNow + 1000), at(kNow));
         w.target->Attn = "ffffffffffffffffffffffffffffffff";
       }},
      {"stale", {{"detail", "other"}},
       [&](World& w) {
         w.target->Attn = "ffffffffffffffffffffffffffffffff";
         w.target->Answerable = false;
         w.target->Approve = false;
       }},
      {"not_answerable", {{"detail", "other"}},
       [&](World& w) {
         w.target->Answerable = false;
         w.target->Approve = false;
       }},
      {"detail", {{"detail", "other"}}, [&](World& w) { w.target->Approve = false; }},
      {"not_permitted", Json::object(), [&](World& w) { w.target->Approve = false; }},
  };
  for (const Case& c : cases) {
    World w;
    w.approvers = world_.approvers;
    w.target = world_.target;
    c.host(w);
    auto r = w.verify(blob(c.blob));
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

// The replay step: a remembered nonce is refused even after its time, a full set refuses
// new ones until an entry's time has passed, and nothing that has not passed is evicted.
TEST(NonceSetTest, CapacityAndAgeing) {
  NonceSet set;
  const base::SysTime t0 = at(kNow);
  auto nonce = [](std::uint32_t i) {
    std::array<std::uint8_t, 16> n{};
    std::memcpy(n.data(), &i, sizeof i);
    return n;
  };
  for (std::uint32_t i = 0; i < kNonceSetCapacity; ++i) {
    auto r = set.Use(nonce(i), t0 + std::chrono::seconds(100 + (i == 17 ? -50 : 0)), t0);
    ASSERT_TRUE(r.accepted && !r.full) << i;
  }
  auto r = set.Use(nonce(1u << 20), t0 + std::chrono::seconds(400), t0 + std::chrono::seconds(50));
  EXPECT_FALSE(r.accepted);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(set.size(), kNonceSetCapacity);
  // Entry 17 is remembered until t0+50: at t0+50 it has not passed, at t0+51 it has.
  r = set.Use(nonce(1u << 20), t0 + std::chrono::seconds(400), t0 + std::chrono::seconds(51));
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(set.size(), kNonceSetCapacity);
  // A present nonce is a replay whether or not its time has passed, full or not.
  r = set.Use(nonce(3), t0, t0 + std::chrono::hours(1));
  EXPECT_FALSE(r.accepted);
  EXPECT_FALSE(r.full);
}

}  // namespace
}  // namespace mossgate::attnact
