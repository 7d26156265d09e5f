#include "pkg/hostsys/plists.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "build_config.h"
#include "pkg/base/json.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// The property list as Python's plistlib reads it, as JSON.
Json readWithPlistlib(const std::string& text) {
  platform::RunRequest req;
  req.argv = {kPython, "-c",
              "import json, plistlib, sys; print(json.dumps(plistlib.loads(sys.stdin.buffer.read())))"};
  req.input = text;
  req.combined = false;
  req.limit = 60s;
  auto r = platform::Run(req);
  EXPECT_EQ(r.exitCode, 0) << r.errOut;
  auto j = base::parseJSON(r.out);
  EXPECT_TRUE(j.has_value()) << r.out;
  return j ? *j : Json();
}

// Dictionaries compare without regard to the order of their keys.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

TEST(ClassicPlist, ReadsInPlistlib) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  Json want = {
      {"Label", "com.mossgate.host.system"},
      {"ProgramArguments", {"/Library/PrivilegedHelperTools/com.mossgate.host.system", "system", "--installed"}},
      {"RunAtLoad", true},
      {"KeepAlive", true},
      {"StandardOutPath", "/var/log/mossgate-host-system.log"},
      {"StandardErrorPath", "/var/log/mossgate-host-system.log"},
  };
  auto plain = ClassicPlist("");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(unordered(readWithPlistlib(*plain)), unordered(want));
  EXPECT_EQ(plain->find("SpawnConstraint"), std::string::npos);

  auto team = ClassicPlist("ABCDE12345");
  ASSERT_TRUE(team.has_value()) << team.error();
  want["SpawnConstraint"] = {
      {"team-identifier", "ABCDE12345"}, {"signing-identifier", "com.mossgate.host"}, {"validation-category", 6}};
  EXPECT_EQ(unordered(readWithPlistlib(*team)), unordered(want));
}

TEST(ClassicPlist, AppleLayout) {
  auto text = ClassicPlist("ABCDE12345");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>Label</key>\n"));
  EXPECT_NE(text->find("\t\t<string>system</string>\n\t\t<string>--installed</string>\n\t</array>\n"),
            std::string::npos);
  EXPECT_NE(text->find("\t<dict>\n\t\t<key>team-identifier</key>\n\t\t<string>ABCDE12345</string>\n"), std::string::npos);
  EXPECT_NE(text->find("\t\t<integer>6</integer>\n\t</dict>\n\t<key>RunAtLoad</key>\n\t<true/>\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("</dict>\n</plist>\n"));
}

TEST(ClassicPlist, RefusesAMalformedTeam) {
  for (const char* team : {"abcde12345", "ABCDE1234", "ABCDE123456", "ABCDE-2345", "ABCDE1234<"}) {
    auto r = ClassicPlist(team);
    ASSERT_FALSE(r.has_value()) << team;
    EXPECT_EQ(r.error(), "hostsys: bad Team ID");
  }
}

}  // namespace
}  // namespace mossgate::hostsys
