// The judgement of takeover hints: host rows and path overrides, shortened addresses,
// titles, help phrases near a pattern, agent text and browser facts.
#include "pkg/termhost/supervise/tkohint_judge.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/termhost/supervise/tkohint_data.h"

namespace mossgate::termhost {
namespace {

TEST(TkoHintData, TablesHaveTheirSizesAndForms) {
  std::set<std::string_view> keys;
  for (const tkoHintHost& r : kTkoHostReasons) {
    EXPECT_TRUE(keys.insert(r.Key).second) << r.Key;
    EXPECT_TRUE(r.Reason == "captcha" || r.Reason == "2fa" || r.Reason == "sso" || r.Reason == "login");
    for (std::string_view p : r.Paths) EXPECT_TRUE(p.empty() || p.starts_with("/")) << p;
  }
  EXPECT_EQ(kTkoHostReasons.size(), 22u);
  // Every override names a host row that lists paths.
  for (const tkoHintPathReason& o : kTkoHintPathReasons) {
    bool found = false;
    for (const tkoHintHost& r : kTkoHostReasons) found |= r.Key == o.Key && !r.Paths[0].empty();
    EXPECT_TRUE(found) << o.Key;
  }
  EXPECT_EQ(kTkoHintNearWords.size(), 61u);
  EXPECT_EQ(kTkoHintMarks.size(), 14u);
  EXPECT_EQ(kTkoHintTitles.size(), 12u);
}

TEST(TkoHintJudge, HostRows) {
  struct Case {
    std::string host, path, reason, matched;
  } cases[] = {
      // A domain key: the bare domain and any host below it, never a look-alike.
      {"hcaptcha.com", "/x", "captcha", ""},
      {"newassets.hcaptcha.com", "/x", "captcha", ""},
      {"a.b.hcaptcha.com", "/", "captcha", ""},
      {"evilhcaptcha.com", "/", "", ""},
      {"hcaptcha.com.evil.net", "/", "", ""},
      {"acme.okta.com", "/", "sso", ""},
      {"api.duosecurity.com", "/frame", "2fa", ""},
      // An exact key does not match its subdomains.
      {"challenges.cloudflare.com", "/cdn-cgi/x", "captcha", ""},
      {"x.challenges.cloudflare.com", "/", "", ""},
      {"Login.MicrosoftOnline.com", "/common", "sso", ""},
      // Rows with paths, and the overrides.
      {"accounts.google.com", "/v3/signin/challenge/pwd", "2fa", "/v3/signin/challenge"},
      {"accounts.google.com", "/v3/signin/challenge", "2fa", "/v3/signin/challenge"},
      {"accounts.google.com", "/v3/signin/identifier", "sso", "/v3/signin"},
      {"accounts.google.com", "/v3/signin", "sso", "/v3/signin"},
      {"accounts.google.com", "/v3/signinx", "", ""},
      {"accounts.google.com", "/signin/v2/challenge/ipp", "2fa", "/signin/v2/challenge"},
      {"accounts.google.com", "/o/oauth2/auth", "sso", "/o/oauth2"},
      {"accounts.google.com", "/servicelogin", "", ""},
      {"accounts.google.com", "/b/0/ManageAccount", "", ""},
      {"www.google.com", "/sorry/index", "captcha", "/sorry"},
      {"www.google.com", "/search", "", ""},
      {"github.com", "/login", "login", "/login"},
      {"github.com", "/sessions/two-factor/app", "2fa", "/sessions/two-factor"},
      {"github.com", "/settings", "", ""},
      {"gist.github.com", "/login", "", ""},
      // Never for a trailing dot or punycode.
      {"hcaptcha.com.", "/", "", ""},
      {"xn--hcaptch-xya.com", "/", "", ""},
      {"xn--80ak6aa92e.hcaptcha.com", "/", "", ""},
      {"", "/", "", ""},
  };
  for (const auto& c : cases) {
    auto [reason, matched] = tkoHintHostReason(c.host, c.path);
    EXPECT_EQ(reason, c.reason) << c.host << c.path;
    EXPECT_EQ(matched, c.matched) << c.host << c.path;
  }
}

TEST(TkoHintJudge, ShortenedAddresses) {
  struct Case {
    std::string in, reason, url, host;
  } cases[] = {
      {"https://accounts.google.com/v3/signin/challenge/pwd?TL=secret#x", "2fa",
       "https://accounts.google.com/v3/signin/challenge", "accounts.google.com"},
      {"https://accounts.google.com/v3/signin/identifier?continue=x", "sso",
       "https://accounts.google.com/v3/signin", "accounts.google.com"},
      // No reason, but the shortened address and host still: only "/" of the path.
      {"https://accounts.google.com/b/0/private/path", "", "https://accounts.google.com/",
       "accounts.google.com"},
      {"https://Acme.Okta.com:8443/app/secret/sso/saml", "sso", "https://acme.okta.com:8443/",
       "acme.okta.com"},
      {"http://github.com/login?return_to=%2Fx", "login", "http://github.com/login", "github.com"},
      {"https://github.com", "", "https://github.com/", "github.com"},
      {"ftp://github.com/login", "", "", ""},
      {"https://user:pw@github.com/login", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    TkoHintURLJudge j = tkoHintURLReason(c.in);
    EXPECT_EQ(j.reason, c.reason) << c.in;
    EXPECT_EQ(j.url, c.url) << c.in;
    EXPECT_EQ(j.host, c.host) << c.in;
  }
}

TEST(TkoHintJudge, Titles) {
  struct Case {
    std::string title, reason;
  } cases[] = {
      {"Just a moment...", "captcha"},
      {"JUST A MOMENT\u2026", "captcha"},
      {"  just a moment!! ", "captcha"},
      {"Just a moment.\u2026!", "captcha"},
      {"Just a moment, please", ""},
      {"Just a moment... | Shop", ""},
      {"Attention Required! | Cloudflare", "captcha"},
      {"Two-Factor Authentication", "2fa"},
      {"2-Step Verification", "2fa"},
      {"Sign in", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tkoHintTitleReason(c.title), c.reason) << c.title;
}

TEST(TkoHintJudge, AgentText) {
  const std::string far(120, 'x');
  struct Case {
    std::vector<std::string> lines;
    std::string reason, url;
  } cases[] = {
      {{"The page shows a captcha. Please solve it on the phone."}, "captcha", ""},
      {{"The page shows a captcha."}, "", ""},
      {{"captcha " + far + " please solve"}, "", ""},  // the help phrase is too far away
      {{"please solve " + std::string(80, 'x') + " captcha"}, "captcha", ""},
      {{"please solve " + std::string(90, 'x') + " captcha"}, "", ""},  // the phrase starts 104 bytes before
      {{"Could you log in manually?"}, "login", ""},
      {{"I need you to enter the OTP that was sent"}, "2fa", ""},
      {{"The reCAPTCHA blocked by policy"}, "captcha", ""},
      {{"We are stuck on the SSO page"}, "sso", ""},
      {{"recaptchas everywhere, please solve"}, "", ""},  // no word boundary
      {{"A Cloudflare Turnstile widget; please complete it"}, "captcha", ""},
      {{"I need you to verify that you're a human"}, "captcha", ""},
      {{"Stuck on a bot challenge"}, "captcha", ""},
      {{"The two-factor prompt needs your help"}, "2fa", ""},
      {{"验证码出现了，请完成验证"}, "captcha", ""},
      {{"单点登录页面，需要你处理"}, "sso", ""},
      {{"2단계 인증이 필요합니다. 직접 입력해 주세요"}, "2fa", ""},
      // A sign-in address is judged before any phrase, in any line.
      {{"captcha, please solve", "see https://accounts.google.com/signin/v2/challenge/ipp?x=1)."},
       "2fa", "https://accounts.google.com/signin/v2/challenge"},
      {{"(https://github.com/login)"}, "login", "https://github.com/login"},
      // At most 4 addresses of a line are judged.
      {{"https://a.example/ https://b.example/ https://c.example/ https://d.example/ "
        "https://github.com/login"},
       "", ""},
      {{""}, "", ""},
  };
  for (const auto& c : cases) {
    TkoHintFind f = TkoHintOfText(c.lines);
    EXPECT_EQ(f.found, !c.reason.empty()) << c.lines.front();
    EXPECT_EQ(f.reason, c.reason) << c.lines.front();
    EXPECT_EQ(f.url, c.url) << c.lines.front();
    EXPECT_TRUE(f.title.empty());
  }
  EXPECT_TRUE(tkoHintNeedNear("please solve the captcha", 17, 24));
  EXPECT_FALSE(tkoHintNeedNear("the captcha", 4, 11));
}

TEST(TkoHintJudge, BrowserFacts) {
  struct Case {
    HookBrowser b;
    std::string reason, url, host, title;
  } cases[] = {
      {{.URL = "https://github.com/login?x=1", .Title = "Sign in to GitHub"}, "login",
       "https://github.com/login", "github.com", "Sign in to GitHub"},
      // The address gives the host even without a reason; the title then decides.
      {{.URL = "https://shop.example/cart", .Title = "Just a moment..."}, "captcha",
       "https://shop.example/", "shop.example", "Just a moment..."},
      {{.URL = "https://shop.example/cart", .Title = "Cart"}, "", "", "", ""},
      // Marks count only for a short result, and only the table's phrases.
      {{.Marks = {"enter the 6-digit code"}, .Short = true}, "2fa", "", "", ""},
      {{.Marks = {"enter the 6-digit code"}, .Short = false}, "", "", "", ""},
      {{.Marks = {"solve this"}, .Short = true}, "", "", "", ""},
      {{.Marks = {"a", "b", "c", "d", "e", "f", "g", "h", "i'm not a robot"}, .Short = true}, "", "", "", ""},
      // A title that fails the text rule counts as empty.
      {{.Title = "Just a moment\u200b", .Marks = {"i'm not a robot"}, .Short = true}, "captcha", "", "", ""},
  };
  for (const auto& c : cases) {
    TkoHintFind f = TkoHintOfBrowser(c.b);
    EXPECT_EQ(f.reason, c.reason) << c.b.URL << c.b.Title;
    if (f.found) {
      EXPECT_EQ(f.url, c.url);
      EXPECT_EQ(f.host, c.host);
      EXPECT_EQ(f.title, c.title);
    }
  }
  EXPECT_FALSE(TkoHintOfBrowser(std::nullopt).found);
}

TEST(TkoHintJudge, BrowserWordsOnScreen) {
  EXPECT_TRUE(tkoHintBrowserScreen({"ok", "  \u23fa Playwright - Navigate to a URL (MCP)"}));
  EXPECT_TRUE(tkoHintBrowserScreen({"- Page URL: https://x.example/"}));
  EXPECT_FALSE(tkoHintBrowserScreen({"$ make test", "all passed"}));
}

}  // namespace
}  // namespace mossgate::termhost
