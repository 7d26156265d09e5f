#include "pkg/hostsys/rule.h"

#include <gtest/gtest.h>

#include "platform/subprocess.h"

namespace mossgate::hostsys {
namespace {

// The property list Python's plistlib writes for the value of expr (Python source, with
// the names plistlib, datetime and nest in scope; nest(n, leaf) wraps leaf in n dictionaries).
std::string plist(const std::string& expr) {
  platform::RunRequest req;
  req.argv = {"/usr/bin/python3", "-c",
              "import sys, plistlib, datetime\n"
              "def nest(n, leaf):\n"
              "    d = {'v': leaf}\n"
              "    for _ in range(n): d = {'k': d}\n"
              "    return d\n"
              "sys.stdout.buffer.write(plistlib.dumps(" + expr + "))\n"};
  req.combined = false;
  req.limit = std::chrono::seconds(30);
  const auto r = platform::Run(req);
  EXPECT_EQ(r.err, "") << r.errOut;
  return r.out;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

const PlistValue& at(const PlistDict& d, const std::string& key) { return d.at(key); }

TEST(ParsePlistDict, ValuesAsPlistlibWritesThem) {
  const std::string doc = plist(
      "{'s': 'text', 'i': -42, 'big': 9223372036854775807, 'r': 2.5, 'yes': True, 'no': False,"
      " 'list': [1, 'two', [3.0], {}], 'd': {'inner': 'x'}, 'data': b'\\x00\\x01binary',"
      " 'date': datetime.datetime(2026, 3, 1, 9, 30)}");
  auto d = ParsePlistDict(doc);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(at(*d, "s"), PlistValue("text"));
  EXPECT_EQ(at(*d, "i"), PlistValue(std::int64_t{-42}));
  EXPECT_EQ(at(*d, "big"), PlistValue(std::int64_t{9223372036854775807}));
  EXPECT_EQ(at(*d, "r"), PlistValue(2.5));
  EXPECT_EQ(at(*d, "yes"), PlistValue(true));
  EXPECT_EQ(at(*d, "no"), PlistValue(false));
  EXPECT_EQ(plainValue(at(*d, "list")), "[1 two [3] map[]]");
  EXPECT_EQ(plainValue(at(*d, "d")), "map[inner:x]");
  // "data" and "date" keep their element text as written.
  const auto dataOpen = doc.find("<data>") + 6;
  EXPECT_EQ(at(*d, "data"), PlistValue(doc.substr(dataOpen, doc.find("</data>") - dataOpen)));
  EXPECT_EQ(at(*d, "date"), PlistValue("2026-03-01T09:30:00Z"));
  // An integer never equals a float of the same value.
  EXPECT_FALSE(PlistValue(3) == PlistValue(3.0));
}

TEST(ParsePlistDict, HTMLEntitiesAreRead) {
  const std::string doc = replaced(plist("{'k': 'caf\u00e9'}"), "caf\u00e9", "caf&eacute;&#x21;");
  auto d = ParsePlistDict(doc);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(at(*d, "k"), PlistValue("caf\u00e9!"));
}

TEST(ParsePlistDict, DepthLimit) {
  // The root is depth 0; a text in the seventh dictionary below it is at depth 8.
  auto ok = ParsePlistDict(plist("nest(7, 'leaf')"));
  ASSERT_TRUE(ok) << ok.error();
  auto deep = ParsePlistDict(plist("nest(8, 'leaf')"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "plist: too deep");
  // Lists count the same way, so no nesting escapes the limit.
  auto lists = ParsePlistDict(plist("{'k': [[[[[[[[['x']]]]]]]]]}"));
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error(), "plist: too deep");
  EXPECT_TRUE(ParsePlistDict(plist("{'k': [[[[[[['x']]]]]]]}")));
}

TEST(ParsePlistDict, SizeLimit) {
  const std::string empty = plist("{'k': ''}");
  const auto pad = [&](std::size_t total) {
    return replaced(empty, "<string></string>", "<string>" + std::string(total - empty.size(), 'a') + "</string>");
  };
  EXPECT_TRUE(ParsePlistDict(pad(65536)));
  const std::string over = pad(65537);
  ASSERT_EQ(over.size(), 65537u);
  auto r = ParsePlistDict(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plist: size");
  EXPECT_EQ(ParsePlistDict("").error(), "plist: size");
}

TEST(ParsePlistDict, Refusals) {
  const std::string two = plist("{'a': 1, 'b': 2}");
  struct Case {
    std::string doc;
    std::string err;
  };
  const std::vector<Case> cases{
      {replaced(two, "<key>b</key>", "<key>a</key>"), "plist: duplicate key \"a\""},
      {replaced(two, "</integer>", "</integer>junk"), "plist: stray text"},
      {replaced(two, "<key>a</key>", "<key>a</key>junk"), "plist: stray text"},
      {replaced(two, "<integer>1</integer>", "<integer>1x</integer>"), "plist: bad integer"},
      {replaced(two, "<integer>1</integer>", "<integer>99999999999999999999</integer>"), "plist: bad integer"},
      {replaced(two, "<integer>1</integer>", "<real>one</real>"), "plist: bad real"},
      {replaced(two, "<integer>1</integer>", "<set/>"), "plist: unsupported <set>"},
      {replaced(two, "<key>a</key>", "<string>a</string>"), "plist: key expected"},
      {replaced(two, "<integer>1</integer>", ""), "plist: unsupported <key>"},
      {replaced(two, "<key>b</key>\n\t<integer>2</integer>", "<key>b</key>"), "plist: value expected"},
      {replaced(two, "<integer>1</integer>", "<integer>1</string>"),
       "plist: XML syntax error on line 6: element <integer> closed by </string>"},
      {replaced(two, "<integer>1</integer>", "<string>&bogus;</string>"),
       "plist: XML syntax error on line 6: invalid character entity &bogus;"},
      {plist("['not', 'a', 'dict']"), "plist: root is not a dict"},
      {"<?xml version=\"1.0\"?><dict/>", "plist: no <plist>"},
      {"<plist></plist>", "plist: value expected"},
  };
  for (const auto& c : cases) {
    auto r = ParsePlistDict(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.err) << c.doc;
  }
  // Whatever follows the root dictionary is not read.
  EXPECT_TRUE(ParsePlistDict(replaced(two, "</plist>", "</plist><trailing>&bogus;")));
}

PlistDict expectedDict() {
  PlistDict d;
  for (const auto& [k, v] : expectedRule()) d.emplace(k, v);
  return d;
}

TEST(RuleMatches, TheInstalledDefinitionAsTheSystemReturnsIt) {
  // The definition with the bookkeeping keys the system adds, written by plistlib.
  auto d = ParsePlistDict(
      plist("{'class': 'user', 'group': 'admin', 'shared': False, 'timeout': 0, 'allow-root': False,"
            " 'authenticate-user': True, 'session-owner': False, 'comment': \"" +
            std::string(rightPrompt) +
            "\", 'created': 790000000.5, 'modified': 790000001.25, 'version': 1, 'identifier': 'x',"
            " 'requirement': 'anchor apple', 'tries': 10000,"
            " 'default-prompt': {'': \"" + std::string(rightPrompt) + "\", 'en': \"" + std::string(rightPrompt) + "\"}}"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(RuleMatches(&*d)) << RuleMatches(&*d).error();
  EXPECT_EQ(RuleMatches(nullptr).error(), "no rule");
}

TEST(RuleMatches, Refusals) {
  struct Case {
    const char* name;
    std::function<void(PlistDict&)> change;
    std::string err;
  };
  const std::vector<Case> cases{
      {"timeout 1", [](PlistDict& d) { d["timeout"] = 1; }, "rule: \"timeout\" = 1, want 0"},
      {"shared", [](PlistDict& d) { d["shared"] = true; }, "rule: \"shared\" = true, want false"},
      {"timeout as a float", [](PlistDict& d) { d["timeout"] = 0.0; }, "rule: \"timeout\" = 0, want 0"},
      {"class allow", [](PlistDict& d) { d["class"] = "allow"; }, "rule: \"class\" = allow, want user"},
      {"group missing", [](PlistDict& d) { d.erase("group"); }, "rule: \"group\" missing"},
      {"tries as text", [](PlistDict& d) { d["tries"] = "3"; }, "rule: tries not a number"},
      {"extra key", [](PlistDict& d) { d["rule"] = "is-admin"; }, "rule: unexpected key \"rule\""},
      {"other prompt",
       [](PlistDict& d) { d["default-prompt"] = PlistDict{{"", "Click OK to continue."}}; },
       "rule: unexpected default-prompt"},
      {"empty prompt", [](PlistDict& d) { d["default-prompt"] = PlistDict{}; }, "rule: unexpected default-prompt"},
      {"prompt not a dict", [](PlistDict& d) { d["default-prompt"] = std::string(rightPrompt); },
       "rule: unexpected default-prompt"},
      {"long language key",
       [](PlistDict& d) { d["default-prompt"] = PlistDict{{std::string(33, 'a'), std::string(rightPrompt)}}; },
       "rule: unexpected default-prompt"},
  };
  for (const auto& c : cases) {
    PlistDict d = expectedDict();
    c.change(d);
    auto r = RuleMatches(&d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.err) << c.name;
  }
  // 64 prompt entries pass, 65 do not.
  PlistDict d = expectedDict();
  PlistDict prompts;
  for (int i = 0; i < 64; ++i) prompts.emplace("l" + std::to_string(i), std::string(rightPrompt));
  d["default-prompt"] = prompts;
  EXPECT_TRUE(RuleMatches(&d));
  prompts.emplace("l64", std::string(rightPrompt));
  d["default-prompt"] = prompts;
  EXPECT_FALSE(RuleMatches(&d));
}

TEST(PlainValue, FloatsAsGoPrintsThem) {
  EXPECT_EQ(plainValue(1e21), "1e+21");
  EXPECT_EQ(plainValue(1e20), "100000000000000000000");
  EXPECT_EQ(plainValue(0.0001), "0.0001");
  EXPECT_EQ(plainValue(0.00001), "1e-05");
  EXPECT_EQ(plainValue(-2.5), "-2.5");
}

}  // namespace
}  // namespace mossgate::hostsys
