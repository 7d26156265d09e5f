#include "pkg/base/scope.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

TEST(ScopeGuard, RunsOnEveryWayOutUnlessReleased) {
  int runs = 0;
  { auto g = Defer([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  auto early = [&](bool leave) {
    auto g = Defer([&] { ++runs; });
    if (leave) return;
    ++runs;
  };
  early(true);
  EXPECT_EQ(runs, 2);
  early(false);
  EXPECT_EQ(runs, 4);
  try {
    auto g = Defer([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 5);
  {
    auto g = Defer([&] { ++runs; });
    g.Release();
  }
  EXPECT_EQ(runs, 5);
}

}  // namespace
}  // namespace mossgate::base
