// Redaction: every rule on the text forms it names, the surviving groups, the word-run
// line rule, and a second pass that finds nothing.
#include "pkg/aiassist/redact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace mossgate::aiassist {
namespace {

std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(Redact, EveryPatternCompiles) {
  ASSERT_EQ(redactRules().size(), 14u);
  for (const RedactRule& r : redactRules()) {
    RE2 re(r.Pattern);
    EXPECT_TRUE(re.ok()) << r.Kind << ": " << re.error();
    EXPECT_EQ(re.NumberOfCapturingGroups() >= r.Keep, true) << r.Kind;
  }
  EXPECT_TRUE(RE2(kMnemonicPattern).ok());
  EXPECT_TRUE(redactPatternsOK());
  const std::vector<std::string_view> kinds{"private_key", "auth",      "auth",       "url_credentials", "anthropic_key",
                                            "api_key",     "aws_key",   "github_token", "slack_token",   "google_key",
                                            "jwt",         "secret",    "hex64",      "blob"};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(redactRules()[i].Kind, kinds[i]) << i;
}

struct Case {
  std::string name, in, out;
  std::size_t count;
};

TEST(Redact, Table) {
  const std::string anth = "sk-ant-api03-" + rep('A', 10);
  const std::string gh = "ghp_" + rep('a', 18) + "12";
  // Lower-case hexadecimal digits: no capital, so the "blob" rule leaves shorter runs alone.
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hexMixed = rep('a', 32) + rep('F', 16) + rep('0', 16);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::vector<Case> cases{
      {"authorization header", "curl -H 'Authorization: Bearer abc.def-ghi_jkl' x",
       "curl -H 'Authorization: Bearer [REDACTED:auth]' x", 1},
      {"proxy header, basic, equals", "proxy-authorization=basic dXNlcjpwYXNz\nok",
       "proxy-authorization=basic [REDACTED:auth]\nok", 1},
      {"header preceded by a word character", "xauthorization: token abcdef", "xauthorization: token abcdef", 0},
      {"bare bearer token", "BEARER  " + rep('x', 16) + "==", "BEARER  [REDACTED:auth]", 1},
      {"short bearer token stays", "bearer " + rep('x', 15), "bearer " + rep('x', 15), 0},
      {"url credentials", "git clone https://bob:hunter2@github.com/x.git",
       "git clone https://bob:[REDACTED:url_credentials]github.com/x.git", 1},
      {"url without password", "https://bob@github.com/x", "https://bob@github.com/x", 0},
      {"anthropic key", "key=" + anth + " end", "key=[REDACTED:anthropic_key] end", 1},
      {"key rule before the assignment rule", "api_key=" + anth, "api_key=[REDACTED:anthropic_key]", 1},
      {"anthropic key alone", "use " + anth + ".", "use [REDACTED:anthropic_key].", 1},
      {"anthropic key inside a word stays", "x" + anth, "x" + anth, 0},
      {"openai key", "export K=sk-proj-" + rep('b', 20), "export K=[REDACTED:api_key]", 1},
      {"aws keys", "AKIAABCDEFGHIJKLMNOP ASIA1234567890ABCDEF", "[REDACTED:aws_key] [REDACTED:aws_key]", 2},
      {"aws key too long stays", "AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ", 0},
      {"github tokens", gh + " gho_" + rep('Z', 20) + " github_pat_" + rep('1', 10) + "_" + rep('c', 10),
       "[REDACTED:github_token] [REDACTED:github_token] [REDACTED:github_token]", 3},
      {"github prefix of another letter stays", "ghx_" + rep('a', 30), "ghx_" + rep('a', 30), 0},
      {"slack tokens", "xoxb-1234-5678-abcd xoxr-abcdefghij xoxq-abcdefghij",
       "[REDACTED:slack_token] [REDACTED:slack_token] xoxq-abcdefghij", 2},
      {"google key", "AIza" + rep('Q', 35), "[REDACTED:google_key]", 1},
      {"jwt", "token " + jwt, "token [REDACTED:jwt]", 1},
      {"password assignment", R"(PASSWORD = "s3cr3t!", user=bob)", R"(PASSWORD = "[REDACTED:secret]", user=bob)", 1},
      {"names inside longer words", "db_client-secret: abc; MY_API_KEY=xyz", "db_client-secret: [REDACTED:secret]; MY_API_KEY=[REDACTED:secret]", 2},
      {"short values stay", "pwd=ab token: x", "pwd=ab token: x", 0},
      {"hex64", "sha " + hex + " ok", "sha [REDACTED:hex64] ok", 1},
      {"hex64 with 0x", "0x" + hex, "[REDACTED:hex64]", 1},
      {"hex64 in either case", hexMixed, "[REDACTED:hex64]", 1},
      {"mixed-case hex63 is a blob", hexMixed.substr(1), "[REDACTED:blob]", 1},
      {"hex63 stays", "sha " + hex.substr(1) + " ok", "sha " + hex.substr(1) + " ok", 0},
      {"hex65 stays a word", hex + "a", hex + "a", 0},
      {"blob lower and digits stays", rep('a', 20) + rep('1', 20), rep('a', 20) + rep('1', 20), 0},
      {"blob with one capital", rep('a', 19) + "B" + rep('1', 20), "[REDACTED:blob]", 1},
      {"blob with padding", "Ab1" + rep('x', 37) + "==", "[REDACTED:blob]", 1},
      {"path without digits stays", "/usr/lib/Python/site-packages/Foo/Bar/baz_qux", "/usr/lib/Python/site-packages/Foo/Bar/baz_qux", 0},
      {"private key block",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nxyz\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[REDACTED:private_key]\nb", 1},
      {"private key block to the end", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", "[REDACTED:private_key]", 1},
      {"two private key blocks", "-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\n-----BEGIN EC PRIVATE KEY-----\nB\n-----END EC PRIVATE KEY-----",
       "[REDACTED:private_key]\n[REDACTED:private_key]", 2},
      {"public key stays", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", 0},
      {"mnemonic line of 12", "  abandon ability able about above absent absorb abstract absurd abuse access accident \t",
       "[REDACTED:mnemonic]", 1},
      {"mnemonic line among others", "seed:\nzoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong\ndone",
       "seed:\n[REDACTED:mnemonic]\ndone", 1},
      {"11 words stay", "abandon ability able about above absent absorb abstract absurd abuse access",
       "abandon ability able about above absent absorb abstract absurd abuse access", 0},
      {"a capitalised word stays", "Abandon ability able about above absent absorb abstract absurd abuse access accident",
       "Abandon ability able about above absent absorb abstract absurd abuse access accident", 0},
      {"25 words stay", "zoo" + [] { std::string s; for (int i = 0; i < 24; ++i) s += " zoo"; return s; }(),
       "zoo" + [] { std::string s; for (int i = 0; i < 24; ++i) s += " zoo"; return s; }(), 0},
      {"a nine-letter word stays", "abandonnn ability able about above absent absorb abstract absurd abuse access accident",
       "abandonnn ability able about above absent absorb abstract absurd abuse access accident", 0},
      {"plain text", "make: *** [all] Error 2", "make: *** [all] Error 2", 0},
      {"empty", "", "", 0},
  };
  for (const Case& c : cases) {
    const auto [out, n] = Redact(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(n, c.count) << c.name;
  }
}

TEST(Redact, AuthorizationHeaderCountsOnceAndKeepsItsParts) {
  const auto [out, n] = Redact("Authorization:  bearer eyJhbGciOiJIUzI1NiJ9abcdefghijkl0123456789XYZ");
  EXPECT_EQ(out, "Authorization:  bearer [REDACTED:auth]");
  EXPECT_EQ(n, 1u);  // the bearer rule finds nothing more on that line
}

TEST(Redact, UrlCredentialsMarkerStandsBeforeTheHost) {
  const auto [out, n] = Redact("postgres+ssl://admin.user:p%40ss:w0rd@db.internal:5432/app");
  EXPECT_EQ(out, "postgres+ssl://admin.user:[REDACTED:url_credentials]db.internal:5432/app");
  EXPECT_EQ(n, 1u);
}

TEST(Redact, SecondPassChangesNothing) {
  const std::string all =
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz\n"
      "Bearer abcdefghijklmnopqrstuvwxyz\n"
      "https://u:p@h/x\n"
      "sk-ant-api03-AAAAAAAAAAAA sk-" + rep('z', 24) + " AKIAABCDEFGHIJKLMNOP ghp_" + rep('a', 22) + "\n"
      "xoxb-abcdefghij AIza" + rep('Q', 35) + "\n"
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijk\n"
      "password: hunter22 token=abcdef api-key: 'zzz'\n" + rep('e', 64) + " " + rep('a', 19) + "B" + rep('1', 20) + "\n"
      "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"
      "one two three four five six seven eight nine ten eleven twelve\n";
  const auto [once, n1] = Redact(all);
  EXPECT_GE(n1, 16u);
  EXPECT_EQ(once.find("hunter22"), std::string::npos);
  const auto [twice, n2] = Redact(once);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(n2, 0u);
  // Markers standing after an assignment or a scheme are not replaced again.
  for (const char* marked : {"password=[REDACTED:secret]", "Authorization: Bearer [REDACTED:auth]",
                             "https://u:[REDACTED:url_credentials]host", "secret: [REDACTED:hex64]"}) {
    const auto [out, n] = Redact(marked);
    EXPECT_EQ(out, marked);
    EXPECT_EQ(n, 0u);
  }
}

TEST(Redact, MixedBlob) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"aB1", true},
      {rep('a', 40), false},
      {rep('A', 39) + "1", false},
      {"abcdef0123456789abcdef0123456789abcdef01", false},
      {"[REDACTED:blob]aB1", false},
      {"[REDACT]aB1", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mixedBlob(in), want) << in;
}

TEST(Redact, WordRunsAlone) {
  const auto [out, n] = redactWordRuns("one two three four five six seven eight nine ten eleven twelve\r\nx");
  EXPECT_EQ(n, 0u);  // a carriage return is not a space or tab
  EXPECT_EQ(out, "one two three four five six seven eight nine ten eleven twelve\r\nx");
  const auto [o2, n2] = redactWordRuns("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll\naaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll");
  EXPECT_EQ(o2, "[REDACTED:mnemonic]\n[REDACTED:mnemonic]");
  EXPECT_EQ(n2, 2u);
}

TEST(Redact, InvalidUTF8NeitherStopsAPrivateKeyNorBreaksText) {
  const std::string in = "-----BEGIN PRIVATE KEY-----\nMII\xff\xfe\n-----END PRIVATE KEY-----\npassword=\xc3\xa9t\xc3\xa9\xff";
  const auto [out, n] = Redact(in);
  EXPECT_EQ(out, "[REDACTED:private_key]\npassword=[REDACTED:secret]");
  EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace mossgate::aiassist
