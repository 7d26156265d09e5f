#include "pkg/deskagent/x11/permissions.h"

#include <gtest/gtest.h>

#include "test/support/xdisplay.h"

namespace mossgate::deskagent {
namespace {

TEST(Permissions, ReadFromAnXDisplay) {
  if (!testsupport::XDisplay::available()) GTEST_SKIP() << "no Xvfb";
  auto x = testsupport::XDisplay::start();
  ASSERT_TRUE(x) << x.error();
  bool asked = false;
  const TCCState st = readTCCState((*x)->name(), [&] { return asked = true; });
  EXPECT_TRUE(st.screenRecording);
  EXPECT_TRUE(st.accessibility);
  EXPECT_FALSE(asked) << "XTEST answers before the accessibility bus is asked";
  EXPECT_EQ(st.displays, 1);
}

TEST(Permissions, NothingWithoutADisplay) {
  bool asked = false;
  EXPECT_EQ(readTCCState(":4271", [&] { return asked = true; }), TCCState{});
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace mossgate::deskagent
