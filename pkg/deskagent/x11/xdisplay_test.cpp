// The private display that the X11, accessibility and prompt layers are tested on:
// the extensions the agent needs are there, and nothing it started outlives it.
#include "test/support/xdisplay.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/subprocess.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using testsupport::XDisplay;

platform::RunResult runOn(const XDisplay& d, std::vector<std::string> argv) {
  platform::RunRequest req;
  req.argv = std::move(argv);
  req.env = d.env();
  req.limit = 20s;
  return platform::Run(req);
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH && ::kill(-pid, 0) != 0 && errno == ESRCH; }

TEST(XDisplay, HasTheAgentsExtensionsAndEndsWhatItStarted) {
  if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  std::vector<pid_t> pids;
  {
    auto d = XDisplay::start({.width = 1600, .height = 900, .depth = 24, .windowManager = true, .sessionBus = true});
    ASSERT_TRUE(d.has_value()) << d.error();
    XDisplay& x = **d;
    EXPECT_TRUE(x.name().starts_with(":")) << x.name();
    EXPECT_FALSE(x.busAddress().empty());
    pids = x.pids();
    ASSERT_EQ(pids.size(), 3u);

    const platform::RunResult info = runOn(x, {"xdpyinfo"});
    ASSERT_EQ(info.exitCode, 0) << info.out;
    for (const char* ext : {"MIT-SHM", "XTEST", "DAMAGE", "XFIXES", "RANDR", "Composite"})
      EXPECT_NE(info.out.find("    " + std::string(ext) + "\n"), std::string::npos) << ext << " missing:\n" << info.out;
    EXPECT_NE(info.out.find("dimensions:    1600x900 pixels"), std::string::npos);

    // The private bus answers on the address given to the children.
    const platform::RunResult bus = runOn(x, {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                              "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
    EXPECT_EQ(bus.exitCode, 0) << bus.out;
  }
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

TEST(XDisplay, TwoDisplaysAtOnceGetTheirOwnNumbers) {
  if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  auto a = XDisplay::start({.width = 640, .height = 480});
  auto b = XDisplay::start({.width = 800, .height = 600});
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->name(), (*b)->name());
  EXPECT_TRUE((*a)->busAddress().empty());
  const platform::RunResult info = runOn(**b, {"xdpyinfo"});
  EXPECT_NE(info.out.find("dimensions:    800x600 pixels"), std::string::npos) << info.out;
  // Without a bus of its own, a display's environment reaches no session bus at all.
  for (const std::string& e : (*a)->env()) EXPECT_FALSE(e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) << e;
}

}  // namespace
}  // namespace mossgate::deskagent
