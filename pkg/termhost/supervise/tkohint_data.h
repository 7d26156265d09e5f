// The values behind takeover hints: the browser tools whose results are read, the hosts
// and paths of the outside services that put a captcha, a second factor, a single
// sign-on page or a login in an agent's way, the page titles and page phrases that show
// them, the phrases of an agent asking for help, and the words that show a browser tool
// on a terminal screen. The hosts are the services' own.
#pragma once

#include <array>
#include <string_view>

namespace mossgate::termhost {

// Prefixes of the (lower-cased) names of browser tools.
inline constexpr std::array<std::string_view, 13> kTkoHintToolPrefixes{
    "mcp__playwright",  "mcp__chrome-devtools", "mcp__chrome_devtools", "mcp__chromedevtools",
    "mcp__puppeteer",   "mcp__browsermcp",      "mcp__browser-use",     "mcp__browser_use",
    "mcp__browserbase", "mcp__stagehand",       "browser_",             "playwright",
    "puppeteer_"};
inline constexpr std::size_t kTkoHintToolMax = 128;

// One host row: Key is a whole host name, or a domain with a leading dot that stands
// for the domain itself and every host below it. Paths empty: every path; otherwise a
// path matches when it equals one of them or continues it after a "/".
struct tkoHintHost {
  std::string_view Key;
  std::string_view Reason;
  std::array<std::string_view, 5> Paths{};
};

inline constexpr std::array<tkoHintHost, 22> kTkoHostReasons{{
    {"challenges.cloudflare.com", "captcha"},
    {".hcaptcha.com", "captcha"},
    {".arkoselabs.com", "captcha"},
    {".funcaptcha.com", "captcha"},
    {"geo.captcha-delivery.com", "captcha"},
    {"login.microsoftonline.com", "sso"},
    {"login.live.com", "sso"},
    {"login.microsoft.com", "sso"},
    {"appleid.apple.com", "sso"},
    {"idmsa.apple.com", "sso"},
    {".okta.com", "sso"},
    {".oktapreview.com", "sso"},
    {".duosecurity.com", "2fa"},
    {".auth0.com", "sso"},
    {".onelogin.com", "sso"},
    {"login.salesforce.com", "sso"},
    {"www.google.com", "captcha", {"/recaptcha", "/sorry"}},
    {"google.com", "captcha", {"/recaptcha", "/sorry"}},
    {"www.recaptcha.net", "captcha", {"/recaptcha"}},
    {"recaptcha.net", "captcha", {"/recaptcha"}},
    {"accounts.google.com", "sso", {"/v3/signin", "/signin", "/ServiceLogin", "/o/oauth2", "/AccountChooser"}},
    {"github.com", "login", {"/login", "/session", "/sessions/two-factor"}},
}};

// Paths of a matched host row that give another reason, tried in this order.
struct tkoHintPathReason {
  std::string_view Key;
  std::string_view Path;
  std::string_view Reason;
};
inline constexpr std::array<tkoHintPathReason, 4> kTkoHintPathReasons{{
    {"accounts.google.com", "/v3/signin/challenge", "2fa"},
    {"accounts.google.com", "/signin/v2/challenge", "2fa"},
    {"accounts.google.com", "/signin/challenge", "2fa"},
    {"github.com", "/sessions/two-factor", "2fa"},
}};

// A phrase (lower case) and its reason.
struct tkoHintPhrase {
  std::string_view Text;
  std::string_view Reason;
};

// Page titles, trimmed, lower-cased and without trailing dots, ellipses and exclamation
// marks.
inline constexpr std::array<tkoHintPhrase, 12> kTkoHintTitles{{
    {"just a moment", "captcha"},
    {"attention required! | cloudflare", "captcha"},
    {"verify you are human", "captcha"},
    {"are you a robot", "captcha"},
    {"human verification", "captcha"},
    {"security check", "captcha"},
    {"captcha", "captcha"},
    {"one more step", "captcha"},
    {"2-step verification", "2fa"},
    {"two-step verification", "2fa"},
    {"two-factor authentication", "2fa"},
    {"enter verification code", "2fa"},
}};

// Phrases of a page's text that mark it, in this order.
inline constexpr std::array<tkoHintPhrase, 14> kTkoHintMarks{{
    {"verify you are human", "captcha"},
    {"verifying you are human", "captcha"},
    {"i'm not a robot", "captcha"},
    {"i am not a robot", "captcha"},
    {"checking your browser", "captcha"},
    {"checking if the site connection is secure", "captcha"},
    {"complete the security check", "captcha"},
    {"select all images with", "captcha"},
    {"our systems have detected unusual traffic", "captcha"},
    {"enter the verification code", "2fa"},
    {"enter the code we sent", "2fa"},
    {"enter the 6-digit code", "2fa"},
    {"use your authenticator app", "2fa"},
    {"approve the sign-in request", "2fa"},
}};

// Patterns of an agent's text (RE2 syntax), in this order. A row that is not Anywhere
// counts only near a help phrase.
struct tkoHintPattern {
  std::string_view Pattern;
  std::string_view Reason;
  bool Anywhere = false;
};
inline constexpr std::array<tkoHintPattern, 11> kTkoHintPhrases{{
    {R"((?i)\b(?:re|h)?captcha\b)", "captcha"},
    {R"((?i)\bturnstile\b)", "captcha"},
    {R"((?i)\bverify (?:that )?you(?:'re| are) (?:a )?human\b)", "captcha"},
    {R"((?i)\bbot (?:check|detection|challenge)\b)", "captcha"},
    {R"((?i)\b(?:2fa|mfa|two[- ]factor|2-step|two[- ]step)\b)", "2fa"},
    {R"((?i)\b(?:otp|one[- ]time (?:code|password|passcode)|verification code)\b)", "2fa"},
    {R"((?i)\b(?:sso|single sign[- ]on)\b)", "sso"},
    {R"((?i)\b(?:log|sign) ?in (?:manually|yourself|for me)\b)", "login", true},
    {"캡[차챠]|보안문자|자동입력 ?방지|验证码|人机验证|滑块验证", "captcha"},
    {"2단계 ?인증|이중 ?인증|2차 ?인증|인증 ?코드|인증번호|二次验证|两步验证|双重验证|动态码", "2fa"},
    {"단일 ?로그인|单点登录", "sso"},
}};

// Phrases of an agent asking for help (compared with lower-cased text).
inline constexpr std::array<std::string_view, 61> kTkoHintNearWords{
    "blocked by",       "blocked on",        "stopped by",         "stuck on",
    "stuck at",         "stuck behind",      "need you to",        "needs you to",
    "need your help",   "needs your help",   "requires human",     "require human",
    "requires a human", "needs a human",     "need a human",       "human intervention",
    "manual intervention", "can't proceed",  "cannot proceed",     "can not proceed",
    "unable to proceed", "can't continue",   "cannot continue",    "unable to continue",
    "please solve",     "please complete",   "please enter",       "please approve",
    "please log in",    "please sign in",    "waiting for you",    "막혔",
    "막혀",             "막힘",              "진행할 수 없",       "진행이 불가",
    "진행 불가",        "계속할 수 없",      "직접 입력",          "직접 해결",
    "직접 로그인",      "풀어 주",           "풀어주",             "입력해 주",
    "입력해주",         "도움이 필요",       "被拦截",             "被拦住",
    "被阻止",           "卡在",              "无法继续",           "不能继续",
    "无法进行",         "需要你",            "需要您",             "请完成",
    "请解决",           "请手动",            "请输入",             "需要人工",
    "人工处理"};
inline constexpr std::size_t kTkoHintNearBytes = 100;

// Words that show a browser tool on a terminal screen (compared with a lower-cased line).
inline constexpr std::array<std::string_view, 12> kTkoHintScreenWords{
    "playwright",       "chrome-devtools",  "chrome devtools", "puppeteer",
    "browser_navigate", "browser_snapshot", "browser_click",   "browser-use",
    "browser_use",      "page url:",        "navigate_page",   "take_snapshot"};

// Addresses in an agent's text.
inline constexpr std::string_view kTkoHintURLPattern = R"(https?://[A-Za-z0-9\-._~:/?#\[\]@!$&()*+,;=%]+)";

}  // namespace mossgate::termhost
