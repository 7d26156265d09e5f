#include "pkg/updmode/modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate::updmode {
namespace {

std::vector<std::string> ids(int n, int first = 100000) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(first + i));
  return out;
}

TEST(UpdMode, ModesAndDeviceLists) {
  struct Case {
    const char* mode;
    std::vector<std::string> devices;
    const char* err;  // empty: passes
  } cases[] = {
      {"", {}, ""},
      {"off", {}, ""},
      {"force", {"123456"}, ""},
      {"silent", {"123456789012"}, ""},
      {"optional", ids(200), ""},
      {"later", {}, "updmode: unknown update mode"},
      {"OFF", {}, "updmode: unknown update mode"},
      {" off", {}, "updmode: unknown update mode"},
      {"", ids(201), "updmode: bad test_devices"},
      {"", {"123456", "123456"}, "updmode: bad test_devices"},
      {"", {"12345"}, "updmode: bad test_devices"},
      {"", {"1234567890123"}, "updmode: bad test_devices"},
      {"", {"12345a"}, "updmode: bad test_devices"},
      {"", {""}, "updmode: bad test_devices"},
      {"", {"+123456"}, "updmode: bad test_devices"},
      // The mode is checked before the devices.
      {"never", {"1"}, "updmode: unknown update mode"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.mode, c.devices);
    if (*c.err == 0) {
      EXPECT_TRUE(r.has_value()) << c.mode << " " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.mode;
      EXPECT_EQ(r.error(), c.err) << c.mode;
    }
  }
}

}  // namespace
}  // namespace mossgate::updmode
