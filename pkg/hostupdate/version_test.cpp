#include "pkg/hostupdate/version.h"

#include <gtest/gtest.h>

namespace mossgate::hostupdate {
namespace {

TEST(Versions, PatternAndOrder) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
    bool ok;
  } cases[] = {
      {"1.10.0", "1.9.9", 1, true},  // numeric, not textual
      {"1.9.9", "1.10.0", -1, true},
      {"1.2.3", "1.2.3", 0, true},
      {"0.0.0", "0.0.1", -1, true},
      {"9999.9999.9999", "9999.9999.9998", 1, true},
      {"2.0.0", "1.9999.9999", 1, true},
      {"1.2", "1.2.0", 0, false},
      {"01.2.3", "1.2.3", 0, false},
      {"1.2.3", "1.02.3", 0, false},
      {"1.2.3", "1.2.30000", 0, false},
      {"1.2.3.4", "1.2.3", 0, false},
      {"1.2.3 ", "1.2.3", 0, false},
      {"v1.2.3", "1.2.3", 0, false},
      {"1..3", "1.2.3", 0, false},
      {"-1.2.3", "1.2.3", 0, false},
      {"", "1.2.3", 0, false},
  };
  for (const auto& c : cases) {
    const VersionOrder got = CompareVersions(c.a, c.b);
    EXPECT_EQ(got.cmp, c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(got.ok, c.ok) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(ValidVersion("0.10.1000"));
  EXPECT_FALSE(ValidVersion("00.1.1"));
}

TEST(Versions, PkgName) {
  EXPECT_EQ(PkgName("1.2.3"), "Mossgate-Host-1.2.3.pkg");
}

}  // namespace
}  // namespace mossgate::hostupdate
