// The hook command's reading of browser-tool results: the tools, the string leaves of a
// result, and the page facts of results in the forms the browser tools print.
#include "pkg/termhost/supervise/tkohint_page.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/hookcmd.h"

namespace mossgate::termhost {
namespace {

using base::Json;

// A result as Claude Code hands an MCP tool's result to its PostToolUse hook.
std::string mcpResult(const std::string& text) {
  return base::marshalJSON(Json::array({Json{{"type", "text"}, {"text", text}}}));
}

// The text a Playwright browser tool returns after navigating.
std::string playwrightPage(const std::string& url, const std::string& title,
                           const std::string& body = "") {
  return "### Ran Playwright code\n```js\nawait page.goto('" + url +
         "');\n```\n\n### Page state\n- Page URL: " + url + "\n- Page Title: " + title +
         "\n- Page Snapshot:\n```yaml\n- generic [ref=e2]:\n  - heading \"" + title +
         "\" [level=1] [ref=e3]\n" + body + "```\n";
}

TEST(TkoHintPage, BrowserTools) {
  struct Case {
    std::string name;
    bool tool;
  } cases[] = {
      {"mcp__playwright__browser_navigate", true},
      {"MCP__Chrome-DevTools__take_snapshot", true},
      {"mcp__chrome_devtools__navigate_page", true},
      {"mcp__puppeteer__puppeteer_navigate", true},
      {"browser_snapshot", true},
      {"puppeteer_click", true},
      {"playwright", true},
      {"mcp__github__create_issue", false},
      {"Bash", false},
      {"WebFetch", false},
      {"", false},
      {"mcp__playwright__" + std::string(111, 'x'), true},   // 128 bytes
      {"mcp__playwright__" + std::string(112, 'x'), false},  // 129 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(TkoHintTool(c.name), c.tool) << c.name;
}

TEST(TkoHintPage, StringLeaves) {
  struct Case {
    std::string json;
    std::size_t limit;
    std::string out;
  } cases[] = {
      // Members in byte order of their names, arrays in order, only strings.
      {R"({"b":"2","a":["1",3,true,null,{"z":"4","Y":"5"}],"c":1.5})", 100, "1\n5\n4\n2\n"},
      {"  \"one\"  ", 100, "one\n"},
      {"", 100, ""},
      {"{broken", 100, ""},
      {"42", 100, ""},
      // The limit: a string is cut to the room left on a character start, still ended.
      {R"(["abcdef","gh"])", 4, "abcd\n"},
      {R"(["ab\u00e9cd"])", 3, "ab\n"},
      {R"(["x","y","z"])", 3, "x\ny\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    hookStrings(c.json, out, c.limit);
    EXPECT_EQ(out, c.out) << c.json;
  }
  // Strings deeper than 16 levels are skipped.
  std::string deep16 = std::string(16, '[') + "\"ok\"" + std::string(16, ']');
  std::string deep17 = std::string(17, '[') + "\"no\"" + std::string(17, ']');
  std::string out;
  hookStrings(deep16, out, 100);
  hookStrings(deep17, out, 100);
  EXPECT_EQ(out, "ok\n");
}

TEST(TkoHintPage, FactsOfToolResults) {
  const std::string tool = "mcp__playwright__browser_navigate";
  struct Case {
    std::string name, tool, input, result;
    std::optional<HookBrowser> want;
  } cases[] = {
      {"playwright page", tool, R"({"url":"https://accounts.google.com/"})",
       mcpResult(playwrightPage("https://accounts.google.com/v3/signin/challenge/pwd?TL=abc",
                                "Sign in - Google Accounts")),
       HookBrowser{.URL = "https://accounts.google.com/v3/signin/challenge/pwd?TL=abc",
                   .Title = "Sign in - Google Accounts",
                   .Short = true}},
      {"page marks", tool, "",
       mcpResult(playwrightPage("https://shop.example/", "Just a moment...",
                                "  - text: Verify you are human by completing the action below.\n")),
       HookBrowser{.URL = "https://shop.example/",
                   .Title = "Just a moment...",
                   .Marks = {"verify you are human"},
                   .Short = true}},
      {"devtools snapshot", "mcp__chrome-devtools__take_snapshot", "",
       mcpResult("# take_snapshot response\n## Latest page snapshot\nuid=1_0 RootWebArea \"Two-factor authentication\" url=\"https://github.com/sessions/two-factor/app\"\n  uid=1_1 heading \"Two-factor authentication\"\n"),
       HookBrowser{.URL = "https://github.com/sessions/two-factor/app",
                   .Title = "Two-factor authentication",
                   .Short = true}},
      {"address from the input", "browser_navigate", R"({"url":"https://github.com/login"})",
       R"({"ok":true})",
       HookBrowser{.URL = "https://github.com/login", .Short = true}},
      {"not a browser tool", "Bash", R"({"url":"https://github.com/login"})",
       mcpResult(playwrightPage("https://github.com/login", "Sign in")), std::nullopt},
      {"nothing about a page", tool, R"({"element":"button"})", mcpResult("Clicked."), std::nullopt},
      {"undecodable", tool, "{", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HookBrowserOf(c.tool, c.input, c.result), c.want) << c.name;
  }
}

TEST(TkoHintPage, Bounds) {
  const std::string tool = "mcp__playwright__browser_snapshot";
  // A long result is not short: its marks are sent but will not count.
  auto b = HookBrowserOf(tool, "", mcpResult(playwrightPage("https://x.example/", "T",
                                                           std::string(7000, 'a') + "\nI'm not a robot\n")));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Short);
  EXPECT_EQ(b->Marks, std::vector<std::string>{"i'm not a robot"});
  // Only 65536 bytes of result are read.
  b = HookBrowserOf(tool, "", mcpResult(std::string(70000, 'a') + "\nPage URL: https://x.example/\n"));
  EXPECT_FALSE(b);
  // An address over 2048 bytes is dropped; a title over 200 bytes is cut on a character.
  const std::string longURL = "https://x.example/" + std::string(2100, 'p');
  b = HookBrowserOf(tool, "", mcpResult("Page URL: " + longURL + "\nPage Title: t\n"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->URL, "");
  EXPECT_EQ(b->Title, "t");
  std::string title = std::string(199, 'a') + "\u00e9";  // 200 characters, 201 bytes
  b = HookBrowserOf(tool, "", mcpResult("uid=1 RootWebArea \"" + title + "\"\n"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Title, std::string(199, 'a'));
  // At most 8 marks, in table order.
  std::string all = "verify you are human verifying you are human i'm not a robot i am not a robot "
                    "checking your browser checking if the site connection is secure complete the "
                    "security check select all images with our systems have detected unusual traffic";
  b = HookBrowserOf(tool, "", mcpResult(all));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Marks.size(), 8u);
  EXPECT_EQ(b->Marks.front(), "verify you are human");
  EXPECT_EQ(b->Marks.back(), "select all images with");
}

}  // namespace
}  // namespace mossgate::termhost
