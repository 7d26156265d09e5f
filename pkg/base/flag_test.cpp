#include "pkg/base/flag.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::chrono_literals;

// One command's flags, as a front end defines them.
struct Flags {
  bool b = false;
  bool json = false;
  int n = 0;
  std::int64_t big = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string dir;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> tags;

  void define(FlagSet& fs) {
    fs.boolVar(&b, "b", false, "a switch");
    fs.boolVar(&json, "json", false, "one JSON line");
    fs.intVar(&n, "n", 3, "count");
    fs.int64Var(&big, "big", 0, "a large number");
    fs.uint64Var(&u, "u", 0, "unsigned");
    fs.floatVar(&f, "f", 0, "ratio");
    fs.stringVar(&dir, "dir", "", "config directory");
    fs.durationVar(&wait, "wait", 110s, "how long to wait");
    fs.func("tag", "a tag (repeatable)", [this](std::string_view v) -> std::string {
      if (v.empty()) return "empty tag";
      tags.emplace_back(v);
      return {};
    });
  }
};

struct Case {
  std::vector<std::string> args;
  std::string err;                // "" when parsing succeeds
  std::vector<std::string> rest;  // remaining words on success
  std::function<void(const Flags&)> check = [](const Flags&) {};
};

TEST(FlagSet, ParsesLikeGo) {
  const std::vector<Case> cases = {
      // Forms of a boolean flag.
      {{"-b"}, "", {}, [](const Flags& f) { EXPECT_TRUE(f.b); }},
      {{"--b"}, "", {}, [](const Flags& f) { EXPECT_TRUE(f.b); }},
      {{"-b=false"}, "", {}, [](const Flags& f) { EXPECT_FALSE(f.b); }},
      {{"-b=T", "--json=1"}, "", {}, [](const Flags& f) { EXPECT_TRUE(f.b && f.json); }},
      {{"-b", "false"}, "", {"false"}, [](const Flags& f) { EXPECT_TRUE(f.b); }},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error", {}},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error", {}},
      // Value flags: "=" or the next word, one or two dashes.
      {{"-n", "7"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.n, 7); }},
      {{"--n=8", "x"}, "", {"x"}, [](const Flags& f) { EXPECT_EQ(f.n, 8); }},
      {{"-dir", "-b"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.dir, "-b"); EXPECT_FALSE(f.b); }},
      {{"-dir="}, "", {}, [](const Flags& f) { EXPECT_EQ(f.dir, ""); }},
      {{"-dir=a=b"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.dir, "a=b"); }},
      {{"-dir", "rel/dir", "-dir", "last"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.dir, "last"); }},
      {{"-n"}, "flag needs an argument: -n", {}},
      {{"--dir"}, "flag needs an argument: -dir", {}},
      // Numbers as Go's strconv reads them.
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error", {}},
      {{"-n", "0x10"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.n, 16); }},
      {{"-n", "010"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.n, 8); }},
      {{"-n", "0b101"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.n, 5); }},
      {{"-n", "-1_000"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.n, -1000); }},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error", {}},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error", {}},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error", {}},
      {{"-n", " 1"}, "invalid value \" 1\" for flag -n: parse error", {}},
      {{"-n", "99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range", {}},
      {{"-big", "-9223372036854775808"}, "", {},
       [](const Flags& f) { EXPECT_EQ(f.big, INT64_MIN); }},
      {{"-big", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -big: value out of range", {}},
      {{"-u", "18446744073709551615"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.u, UINT64_MAX); }},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error", {}},
      {{"-f", "1.5e3"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.f, 1500); }},
      {{"-f", "0x1p-2"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.f, 0.25); }},
      {{"-f", "1e999"}, "invalid value \"1e999\" for flag -f: value out of range", {}},
      {{"-f", "1.2.3"}, "invalid value \"1.2.3\" for flag -f: parse error", {}},
      // Durations.
      {{"-wait", "1m30s"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.wait, 90s); }},
      {{"-wait=250ms"}, "", {}, [](const Flags& f) { EXPECT_EQ(f.wait, 250ms); }},
      {{}, "", {}, [](const Flags& f) { EXPECT_EQ(f.wait, 110s); EXPECT_EQ(f.n, 3); }},
      {{"-wait", "10"}, "invalid value \"10\" for flag -wait: parse error", {}},
      {{"-wait", "5 s"}, "invalid value \"5 s\" for flag -wait: parse error", {}},
      // Function flags: repeatable, with the setter's reason.
      {{"-tag", "a", "--tag=b"}, "", {},
       [](const Flags& f) { EXPECT_EQ(f.tags, (std::vector<std::string>{"a", "b"})); }},
      {{"-tag="}, "invalid value \"\" for flag -tag: empty tag", {}},
      // Parsing stops at the first word that is not a flag, and after "--".
      {{"status", "-b"}, "", {"status", "-b"}, [](const Flags& f) { EXPECT_FALSE(f.b); }},
      {{"-b", "--", "-n", "5"}, "", {"-n", "5"}, [](const Flags& f) { EXPECT_EQ(f.n, 3); }},
      {{"-", "-b"}, "", {"-", "-b"}},
      {{"-b", "", "-json"}, "", {"", "-json"}},
      // Malformed and unknown flags.
      {{"---x"}, "bad flag syntax: ---x", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--=x"}, "bad flag syntax: --=x", {}},
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"--no-such=1"}, "flag provided but not defined: -no-such", {}},
      {{"-B"}, "flag provided but not defined: -B", {}},
      {{"-b", "-x", "-json"}, "flag provided but not defined: -x", {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Flags f;
    FlagSet fs("test");
    std::string out;
    fs.setOutput([&](std::string_view s) { out += s; });
    f.define(fs);
    auto r = fs.parse(std::span<const std::string>(c.args));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(fs.args(), c.rest);
      EXPECT_EQ(out, "");
      c.check(f);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(r.error().help);
      EXPECT_EQ(r.error().message, c.err);
      // The message, then the listing.
      EXPECT_EQ(out.substr(0, c.err.size() + 1), c.err + "\n");
      EXPECT_NE(out.find("Usage of test:\n"), std::string::npos);
    }
  }
}

TEST(FlagSet, ListingMatchesGo) {
  Flags f;
  FlagSet fs("status");
  f.define(fs);
  bool allowRoot;
  fs.boolVar(&allowRoot, "allow-root", false, "allow running as root (not recommended)");
  std::string server;
  fs.stringVar(&server, "server", "https://x.example", "Ky service `URL`\nsecond line");
  EXPECT_EQ(fs.defaults(),
            "  -allow-root\n"
            "    \tallow running as root (not recommended)\n"
            "  -b\ta switch\n"
            "  -big int\n"
            "    \ta large number\n"
            "  -dir string\n"
            "    \tconfig directory\n"
            "  -f float\n"
            "    \tratio\n"
            "  -json\n"
            "    \tone JSON line\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -server URL\n"
            "    \tKy service URL\n"
            "    \tsecond line (default \"https://x.example\")\n"
            "  -tag value\n"
            "    \ta tag (repeatable)\n"
            "  -u uint\n"
            "    \tunsigned\n"
            "  -wait duration\n"
            "    \thow long to wait (default 1m50s)\n");
}

TEST(FlagSet, DefaultsOfEveryKind) {
  FlagSet fs("x");
  bool b;
  double f1, f2, f3, f4;
  std::chrono::nanoseconds d;
  fs.boolVar(&b, "on", true, "u");
  fs.floatVar(&f1, "f1", 1e6, "u");
  fs.floatVar(&f2, "f2", 123456, "u");
  fs.floatVar(&f3, "f3", 0.0001, "u");
  fs.floatVar(&f4, "f4", 0.00001, "u");
  fs.durationVar(&d, "d", 0s, "u");
  EXPECT_EQ(fs.defaults(),
            "  -d duration\n    \tu\n"
            "  -f1 float\n    \tu (default 1e+06)\n"
            "  -f2 float\n    \tu (default 123456)\n"
            "  -f3 float\n    \tu (default 0.0001)\n"
            "  -f4 float\n    \tu (default 1e-05)\n"
            "  -on\n    \tu (default true)\n");
}

TEST(FlagSet, HelpAndCustomUsage) {
  for (std::string word : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(word);
    FlagSet fs("devices");
    std::string out;
    fs.setOutput([&](std::string_view s) { out += s; });
    bool json;
    fs.boolVar(&json, "json", false, "JSON output");
    auto r = fs.parse({word});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().help);
    EXPECT_EQ(out, "Usage of devices:\n  -json\n    \tJSON output\n");
  }
  // A command that defines -h itself gets it as an ordinary flag.
  FlagSet own("own");
  bool h = false;
  own.boolVar(&h, "h", false, "hosts");
  ASSERT_TRUE(own.parse({"-h"}).has_value());
  EXPECT_TRUE(h);

  FlagSet custom("");
  std::string out;
  custom.setOutput([&](std::string_view s) { out += s; });
  custom.setUsage([&] { custom.print("usage: thing [flags]\n"); });
  ASSERT_FALSE(custom.parse({"-q"}).has_value());
  EXPECT_EQ(out, "flag provided but not defined: -q\nusage: thing [flags]\n");

  FlagSet unnamed("");
  out.clear();
  unnamed.setOutput([&](std::string_view s) { out += s; });
  ASSERT_FALSE(unnamed.parse({"-q"}).has_value());
  EXPECT_EQ(out, "flag provided but not defined: -q\nUsage:\n");
}

TEST(FlagSet, StateAfterParse) {
  Flags f;
  FlagSet fs("t");
  f.define(fs);
  EXPECT_FALSE(fs.parsed());
  ASSERT_TRUE(fs.parse({"-b", "-n", "4", "-b", "one", "two"}).has_value());
  EXPECT_TRUE(fs.parsed());
  EXPECT_EQ(fs.nFlag(), 2u);
  EXPECT_TRUE(fs.isSet("b"));
  EXPECT_FALSE(fs.isSet("dir"));
  EXPECT_EQ(fs.nArg(), 2u);
  EXPECT_EQ(fs.arg(1), "two");
  EXPECT_EQ(fs.arg(2), "");
  EXPECT_EQ(fs.set("dir", "/x"), "");
  EXPECT_TRUE(fs.isSet("dir"));
  EXPECT_EQ(f.dir, "/x");
  EXPECT_EQ(fs.set("nope", "1"), "no such flag -nope");
  EXPECT_EQ(fs.set("n", "x"), "parse error");
}

TEST(FlagSet, ExitOnErrorEndsTheProcess) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("cmd", FlagSet::ErrorHandling::ExitOnError);
    bool b;
    fs.boolVar(&b, "b", false, "switch");
    (void)fs.parse(std::span<const std::string>(args));
    std::exit(7);  // parse returned: no error
  };
  EXPECT_EXIT(run({"-zz"}), testing::ExitedWithCode(2), "flag provided but not defined: -zz");
  EXPECT_EXIT(run({"-help"}), testing::ExitedWithCode(0), "Usage of cmd:");
  EXPECT_EXIT(run({"-b"}), testing::ExitedWithCode(7), "");
}

void defineTwice() {
  FlagSet fs("dup");
  bool a, b;
  fs.boolVar(&a, "x", false, "");
  fs.boolVar(&b, "x", false, "");
}

TEST(FlagSet, DefiningTwiceAborts) { EXPECT_DEATH(defineTwice(), "dup flag redefined: x"); }

}  // namespace
}  // namespace mossgate::base
