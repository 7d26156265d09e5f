#include "platform/sysrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

using namespace std::chrono_literals;

TEST(SysRunOut, ToolsSeeExactlyTheFixedEnvironment) {
  testsupport::ScopedEnv home("HOME", "/nonexistent-home");
  testsupport::ScopedEnv extra("MG_SYSRUN_LEAK", "1");
  const SysRunResult r = sysRunOut(10s, "/usr/bin/env", {});
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\n");
}

TEST(SysRunOut, OutputAndErrorsTogetherAndExitStatus) {
  const SysRunResult r = sysRunOut(10s, "/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.ok());
}

TEST(SysRunOut, LimitKillsTheToolAndWhatItStarted) {
  testsupport::TempDir dir;
  const std::string marker = (dir / "late").string();
  const auto start = std::chrono::steady_clock::now();
  // The child of the tool would write the marker after the limit unless the kill reaches it.
  const SysRunResult r = sysRunOut(300ms, "/bin/sh", {"-c", "(sleep 2; touch " + marker + ") & sleep 30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SysRunOut, ContextEndsTheTool) {
  auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
  const SysRunResult r = sysRunOut(60s, "/bin/sleep", {"30"}, ctx);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exitCode, -1);
}

TEST(SysRunOut, OnlyAbsoluteProgramsRun) {
  for (const std::string prog : {"env", "bin/env", ""}) {
    const SysRunResult r = sysRunOut(10s, prog, {});
    EXPECT_FALSE(r.ok()) << prog;
    EXPECT_EQ(r.out, "") << prog;
  }
  const SysRunResult missing = sysRunOut(10s, "/nonexistent/tool", {});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.exitCode, -1);
}

}  // namespace
}  // namespace mossgate::platform
