#include "platform/subprocess.h"

#include <csignal>
#include <filesystem>
#include <unistd.h>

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

TEST(Subprocess, ContextEndKillsTheProgramAndItsGroup) {
  testsupport::TempDir tmp;
  const std::string marker = (tmp / "late").string();
  RunRequest req;
  // The grandchild would write the marker after a second unless the group is killed.
  req.argv = {"/bin/sh", "-c", "echo started; (sleep 1; echo x > " + marker + ") & exec sleep 30"};
  req.ctx = base::Context::withTimeout(base::Context::background(), 300ms);
  req.ownGroup = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = platform::Run(req);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.err, "signal: killed");
  ::usleep(1500 * 1000);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the grandchild outlived the kill";

  // A cancelled context starts nothing.
  auto done = base::Context::withCancel(base::Context::background());
  done->cancel();
  req.ctx = done;
  req.argv = {"/bin/sh", "-c", "echo x > " + marker};
  auto none = platform::Run(req);
  EXPECT_EQ(none.err, "context canceled");
  EXPECT_EQ(none.exitCode, -1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Subprocess, WorkingDirectory) {
  testsupport::TempDir tmp;
  RunRequest req;
  req.argv = {"/bin/pwd"};
  req.dir = tmp.str();
  EXPECT_EQ(platform::Run(req).out, tmp.str() + "\n");
  req.dir = tmp.str() + "/missing";
  auto r = platform::Run(req);
  EXPECT_EQ(r.err, "chdir " + req.dir + ": no such file or directory");
  EXPECT_EQ(r.exitCode, -1);
}

TEST(Subprocess, CapKeepsTheFirstBytesAndTheProgramRunsToItsEnd) {
  RunRequest req;
  // 3 MiB on each stream, then a status of its own.
  req.argv = {"/bin/sh", "-c", "head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2; exit 7"};
  req.combined = false;
  req.maxOut = 1000;
  auto r = platform::Run(req);
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_EQ(r.errOut, std::string(1000, '\0'));
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.err, "exit status 7");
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
