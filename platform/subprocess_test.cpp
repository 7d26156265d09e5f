#include "platform/subprocess.h"

#include <csignal>

#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, EndingsReadAsGoDescribesThem) {
  const struct {
    std::string name;
    std::vector<std::string> argv;
    std::string out, err;
    int exitCode, signal;
  } cases[] = {
      {"ok", {"/bin/sh", "-c", "echo out; echo err >&2"}, "out\nerr\n", "", 0, 0},
      {"status", {"sh", "-c", "printf x; exit 3"}, "x", "exit status 3", 3, 0},
      {"killed", {"/bin/sh", "-c", "kill -KILL $$"}, "", "signal: killed", -1, SIGKILL},
      {"terminated", {"/bin/sh", "-c", "kill -TERM $$"}, "", "signal: terminated", -1, SIGTERM},
      {"not in PATH", {"mg-no-such-program"}, "",
       "exec: \"mg-no-such-program\": executable file not found in $PATH", -1, 0},
      {"no such path", {"/nonexistent/prog"}, "",
       "fork/exec /nonexistent/prog: no such file or directory", -1, 0},
      {"empty", {}, "", "exec: no command", -1, 0},
  };
  testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");  // every folder on it readable
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCombined(c.argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
  }
}

TEST(Subprocess, DeadlineKillsTheProgram) {
  auto r = RunCombined({"/bin/sh", "-c", "echo started; exec sleep 30"}, 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.err, "timed out after 200ms");
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Subprocess, InputEnvironmentAndSeparateError) {
  RunRequest req;
  req.argv = {"/bin/sh", "-c", "cat; echo \"$MG_X\" >&2"};
  req.env = std::vector<std::string>{"MG_X=seen"};
  req.input = std::string(1 << 20, 'a');  // more than a pipe holds
  req.combined = false;
  auto r = platform::Run(req);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), std::size_t{1} << 20);
  EXPECT_EQ(r.errOut, "seen\n");

  // A program that leaves without reading its input: the write fails quietly.
  req.argv = {"/bin/true"};
  auto gone = platform::Run(req);
  EXPECT_EQ(gone.err, "");
  EXPECT_EQ(gone.exitCode, 0);
}

TEST(Subprocess, ExitTextAndSignalNames) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(200), "signal 200");
  EXPECT_EQ(ExitText(0), "");
  EXPECT_EQ(ExitText(2 << 8), "exit status 2");
  EXPECT_EQ(ExitText(SIGKILL), "signal: killed");
}

}  // namespace
}  // namespace mossgate::platform
