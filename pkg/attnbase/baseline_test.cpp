#include "pkg/attnbase/baseline.h"

#include <gtest/gtest.h>

#include "test/support/node_peer.h"

namespace mossgate::attnbase {
namespace {

AttnSecSettings rec(std::vector<std::string> allow = {}, std::string mode = "", bool sec = false, bool appr = false,
                    bool inbox = false, bool gui = false, bool ro = false) {
  AttnSecSettings s;
  s.Security = sec;
  s.ExecApproval = appr;
  s.ExecAllow = std::move(allow);
  s.CliInbox = inbox;
  s.CliGui = gui;
  s.McpMode = std::move(mode);
  s.CodeTermRO = ro;
  return s;
}

TEST(BaseNormal, ModesPatternsAndIdempotence) {
  struct Case {
    std::string in, want;
  } modes[] = {{"", "normal"}, {"normal", "normal"}, {"trust", "trust"}, {"strict", "strict"},
               {"Trust", "strict"}, {"NORMAL", "strict"}, {"bogus", "strict"}};
  for (const auto& c : modes) EXPECT_EQ(BaseNormal(rec({}, c.in)).McpMode, c.want) << c.in;

  const std::string big(513, 'a'), edge(512, 'b');
  auto n = BaseNormal(rec({"z", "a", "z", "", big, edge, std::string("bad\xff"), "a"}));
  EXPECT_EQ(n.ExecAllow, (std::vector<std::string>{"a", edge, "z"}));
  EXPECT_EQ(BaseNormal(n), n);

  std::vector<std::string> many;
  for (int i = 299; i >= 0; --i) many.push_back("p" + std::to_string(1000 + i));
  auto capped = BaseNormal(rec(many));
  ASSERT_EQ(capped.ExecAllow.size(), 256u);
  EXPECT_EQ(capped.ExecAllow.front(), "p1000");
  EXPECT_EQ(capped.ExecAllow.back(), "p1255");
  // Dropped entries take no part in any comparison, summary or hash.
  EXPECT_EQ(BaseHash(rec({"x", big})), BaseHash(rec({"x"})));
  EXPECT_FALSE(BaseLooser(rec({"x", big}), rec({"x"})));
}

TEST(BaseCanonical, TextAndHashVectors) {
  struct Case {
    AttnSecSettings s;
    std::string text, hash;
  } cases[] = {
      {BaseStrictDefault(), R"({"security":true,"exec_approval":true,"mcp_mode":"strict"})",
       "e1f5110dfbf74244ac98d37f23bf0f4b022e20a534691e8d8d82cbf99e5c2647"},
      {rec(), R"({"mcp_mode":"normal"})", "46936f506e5ebfea618793143b57681e5db4de20ed2623c1e596cf43ef182300"},
      {rec({"x<y>&z\u2028\u2029", "a\"b\\c", "a\"b\\c"}, "trust", false, false, true, true, true),
       R"({"exec_allow":["a\"b\\c","x\u003cy\u003e\u0026z\u2028\u2029"],"cli_inbox":true,"cli_gui":true,"mcp_mode":"trust","code_term_ro":true})",
       "e30301a67c2bce869e9c4b99e80ea98ed58d50fa6b493c076a60606d849c6c2c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseCanonical(c.s), c.text);
    EXPECT_EQ(BaseHash(c.s), c.hash);
  }
  // code_term_ro alone changes the text and hash, but is no loosening and no change.
  auto ro = BaseStrictDefault();
  ro.CodeTermRO = true;
  EXPECT_NE(BaseHash(ro), BaseHash(BaseStrictDefault()));
  EXPECT_FALSE(BaseLooser(ro, BaseStrictDefault()));
  EXPECT_EQ(BaseChanges(ro, BaseStrictDefault()), "none");
}

TEST(BaseLooser, Table) {
  const auto strict = BaseStrictDefault();
  struct Case {
    const char* name;
    AttnSecSettings next, base;
    bool looser;
  } cases[] = {
      {"same", strict, strict, false},
      {"mode up", rec({}, "normal", true, true), strict, true},
      {"empty mode is normal", rec({}, "", true, true), rec({}, "normal", true, true), false},
      {"mode down", strict, rec({}, "trust", true, true), false},
      {"gui on", rec({}, "strict", true, true, false, true), strict, true},
      {"inbox on", rec({}, "strict", true, true, true), strict, true},
      {"audit off", rec({}, "strict", false, true), strict, true},
      {"approval off", rec({}, "strict", true, false), strict, true},
      {"pattern added", rec({"ls"}, "strict", true, true), strict, true},
      {"pattern removed", strict, rec({"ls"}, "strict", true, true), false},
      {"order and duplicates", rec({"b", "a", "b"}, "strict", true, true), rec({"a", "b"}, "strict", true, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseLooser(c.next, c.base), c.looser) << c.name;
  // Nothing is looser than itself, and the strict default is never looser than anything.
  for (const auto& c : cases) {
    EXPECT_FALSE(BaseLooser(c.next, c.next)) << c.name;
    EXPECT_FALSE(BaseLooser(strict, c.next)) << c.name;
  }
}

TEST(BaseTighter, FieldWise) {
  auto a = rec({"a", "b"}, "trust", false, false, true, true, true);
  auto b = rec({"b", "c"}, "normal", true, false, true, false, true);
  auto t = BaseTighter(a, b);
  EXPECT_EQ(t, rec({"b"}, "normal", true, false, true, false, false));
  EXPECT_EQ(BaseTighter(rec({}, "strict"), rec({}, "trust")).McpMode, "strict");
}

TEST(BaseChanges, SummaryOrder) {
  const auto strict = BaseStrictDefault();
  EXPECT_EQ(BaseChanges(strict, strict), "none");
  EXPECT_EQ(BaseChanges(rec({"x", "y"}, "strict", true, true, true), strict), "cli_inbox on, allow +2 -0");
  EXPECT_EQ(BaseChanges(rec({"b"}, "trust", false, false, true, true), rec({"a"}, "strict", true, true)),
            "mode trust, cli_gui on, cli_inbox on, audit off, exec_approval off, allow +1 -1");
}

TEST(BaseQuote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"git status", R"("git status")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\x7f", R"("tab\u0009here\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"x\xffy", R"("x\ufffdy")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseQuote(c.in), c.want) << c.in;
}

std::vector<std::string> patterns(int n, const std::string& prefix = "cmd") {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(100 + i));
  return v;
}

TEST(BaseAllowLines, TwentyLinesAndRefusals) {
  const auto strict = BaseStrictDefault();
  auto twenty = rec(patterns(20), "strict", true, true);
  auto lines = BaseAllowLines(twenty, strict);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 20u);
  EXPECT_EQ(lines->front(), R"(allow + "cmd100")");
  EXPECT_FALSE(BaseSignText("123456", "uid:501", "n", 1, twenty, strict).empty());

  // One more differing pattern, added or removed, is refused.
  auto twentyOne = rec(patterns(21), "strict", true, true);
  EXPECT_FALSE(BaseAllowLines(twentyOne, strict));
  EXPECT_EQ(BaseSignText("123456", "uid:501", "n", 1, twentyOne, strict), "");
  EXPECT_FALSE(BaseAllowLines(twenty, rec({"old"}, "strict", true, true)));

  // A differing pattern of 201 bytes is refused; unchanged long patterns do not count.
  const std::string p200(200, 'x'), p201(201, 'y');
  EXPECT_TRUE(BaseAllowLines(rec({p200}), rec()));
  EXPECT_FALSE(BaseAllowLines(rec({p201}), rec()));
  EXPECT_FALSE(BaseAllowLines(rec(), rec({p201})));
  auto keep = BaseAllowLines(rec({p201, "new"}), rec({p201}));
  ASSERT_TRUE(keep);
  EXPECT_EQ(*keep, (std::vector<std::string>{R"(allow + "new")"}));

  // Additions come first, then removals, each in sorted order.
  auto mixed = BaseAllowLines(rec({"b", "a", "keep"}), rec({"keep", "z", "y"}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{R"(allow + "a")", R"(allow + "b")", R"(allow - "y")",
                                              R"(allow - "z")"}));
}

TEST(BaseSignText, NoneSummaryLayout) {
  const auto s = BaseStrictDefault();
  const std::string want = std::string(kSignLabel) + "123456\nuser uid:501\nchanges none\nnonce " +
                           "00112233445566778899aabbccddeeff\nbase sha256 " + BaseHash(s) + "\ntime -5";
  EXPECT_EQ(BaseSignText("123456", "uid:501", "00112233445566778899aabbccddeeff", -5, s, s), want);
}

// The phone's builder in the Node harness, written apart from this code, makes the same
// text and hash, escapes included.
TEST(BaseSignText, MatchesIndependentBuilder) {
  AttnSecSettings next = rec({"git status", "a<b\"c\\\xc3\xa9\xf0\x9f\x98\x80", "ls  -la"}, "trust", true, false, true);
  AttnSecSettings base = rec({"rm -rf x", "ls  -la"}, "", true, true);
  base::Json req = {{"key", "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"},
                    {"device", "123456"},
                    {"user", "uid:1001"},
                    {"nonce", "00112233445566778899aabbccddeeff"},
                    {"time", 1700000000},
                    {"next", attnSecToJSON(next)},
                    {"base", attnSecToJSON(base)}};
  auto out = testsupport::runNode("base_sign.js", {base::marshalJSON(req)});
  ASSERT_TRUE(out) << out.error();
  auto j = base::parseJSON(*out);
  ASSERT_TRUE(j) << *out;
  ASSERT_FALSE(j->contains("error")) << *out;
  EXPECT_EQ((*j)["text"].get<std::string>(),
            BaseSignText("123456", "uid:1001", "00112233445566778899aabbccddeeff", 1700000000, next, base));
  EXPECT_EQ((*j)["hash"].get<std::string>(), BaseHash(next));
}

TEST(AttnSecJSON, RoundTripAndTypeErrors) {
  auto s = rec({"a"}, "trust", true, false, true, false, true);
  auto back = attnSecFromJSON(attnSecToJSON(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(base::marshalJSON(attnSecToJSON(AttnSecSettings{})), "{}");
  auto bad = base::parseJSON(R"({"security":"yes"})");
  EXPECT_FALSE(attnSecFromJSON(*bad));
  auto upper = base::parseJSON(R"({"SECURITY":true,"Exec_Allow":["x"],"other":1})");
  EXPECT_EQ(*attnSecFromJSON(*upper), rec({"x"}, "", true));
}

}  // namespace
}  // namespace mossgate::attnbase
