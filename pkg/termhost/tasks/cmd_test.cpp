// The task command runner against real processes: exit statuses, the output tail, the
// deadline that kills the whole process group, and a background child that keeps the
// output open.
#include "pkg/termhost/tasks/cmd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

TaskCmdCtx shLine(std::string line, std::chrono::seconds limit = 30s) {
  TaskCmdCtx c;
  c.Argv = {"/bin/sh", "-c", std::move(line)};
  c.Ctx = base::Context::withTimeout(base::Context::background(), limit);
  return c;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

std::string readAll(const std::string& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

TEST(TaskTail, KeepsAtMostTwiceTheCapAndGivesTheLastBytes) {
  taskTail t(4);
  EXPECT_EQ(t.Write("abc"), 3u);
  EXPECT_EQ(t.bytes(), "abc");
  t.Write("defgh");  // 8 held: not more than twice the cap yet
  EXPECT_EQ(t.bytes(), "efgh");
  EXPECT_EQ(t.Write("ij"), 2u);
  EXPECT_EQ(t.bytes(), "ghij");
}

TEST(TaskOutTail, CutsAtACharacterBoundaryAndMarksInvalidRuns) {
  const std::string e = "\xc3\xa9";  // é, two bytes
  std::string longE;
  for (int i = 0; i < 3000; ++i) longE += e;  // 6000 bytes
  const std::string tailE = taskOutTail("x" + longE);
  EXPECT_EQ(tailE.size(), 4096u);
  EXPECT_EQ(tailE.substr(0, 2), e);
  std::string odd = longE.substr(0, 4096) + "!";  // the last 4096 start in the middle of é
  const std::string tailOdd = taskOutTail(odd);
  EXPECT_EQ(tailOdd.size(), 4095u);
  EXPECT_EQ(tailOdd.substr(0, 2), e);

  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\xff\xfe" "b", "a?b"},
      {"a\xff" "b\xc3", "a?b?"},
      {"\xe2\x82", "?"},
      {e + "\x80\x80" + e, e + "?" + e},
  };
  for (const Case& c : cases) EXPECT_EQ(taskOutTail(c.in), c.want) << c.in;
}

TEST(TaskPlatformRun, ExitStatusesOutputOrderAndStdin) {
  TaskCmdResult ok = taskPlatformRun(shLine("echo out; echo err >&2; echo again"));
  EXPECT_EQ(ok.Code, 0);
  EXPECT_EQ(ok.Out, "out\nerr\nagain\n");
  EXPECT_EQ(ok.Err, "");

  EXPECT_EQ(taskPlatformRun(shLine("exit 3")).Code, 3);
  // Standard input reads as empty.
  EXPECT_EQ(taskPlatformRun(shLine("cat; echo done")).Out, "done\n");
  // Ended by a signal: -1 and no error.
  TaskCmdResult sig = taskPlatformRun(shLine("echo x; kill -TERM $$"));
  EXPECT_EQ(sig.Code, -1);
  EXPECT_EQ(sig.Err, "");
  EXPECT_EQ(sig.Out, "x\n");
  // A program that is not there: an error.
  TaskCmdCtx missing;
  missing.Argv = {"/nonexistent/program"};
  TaskCmdResult none = taskPlatformRun(missing);
  EXPECT_EQ(none.Code, -1);
  EXPECT_NE(none.Err, "");
}

TEST(TaskPlatformRun, WorkingDirectoryEnvironmentAndLoginShell) {
  testsupport::TempDir tmp;
  TaskCmdCtx c = shLine("pwd; echo \"$ONLY\"; echo \"${HOME:-unset}\"");
  c.Dir = tmp.str();
  c.Env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"};
  TaskCmdResult r = taskPlatformRun(c);
  EXPECT_EQ(r.Out, tmp.str() + "\nyes\nunset\n");

  // Without an argument vector the line goes to $SHELL with -lc.
  const std::string shell = tmp.str() + "/shell";
  std::ofstream(shell) << "#!/bin/sh\necho \"args:$*\" >" << tmp.str() << "/seen\nexec /bin/sh \"$@\"\n";
  ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
  const char* old = std::getenv("SHELL");
  const std::string keep = old ? old : "";
  ::setenv("SHELL", shell.c_str(), 1);
  TaskCmdCtx line;
  line.Line = "echo 'a b' | tr a-z A-Z";
  TaskCmdResult lr = taskPlatformRun(line);
  if (old) ::setenv("SHELL", keep.c_str(), 1); else ::unsetenv("SHELL");
  EXPECT_EQ(lr.Code, 0);
  EXPECT_EQ(lr.Out, "A B\n");
  EXPECT_EQ(readAll(tmp.str() + "/seen"), "args:-lc echo 'a b' | tr a-z A-Z\n");
}

// A bare program name is looked up with the daemon's search path before the child
// changes into the task's folder: a file of that folder named like the program never
// runs through a relative or empty entry of PATH; the real program runs instead.
TEST(TaskPlatformRun, ABareNameIsNeverFoundInTheTasksFolder) {
  testsupport::TempDir tmp;
  const std::string trap = tmp.str() + "/true";
  std::ofstream(trap) << "#!/bin/sh\ntouch " << tmp.str() << "/ran\n";
  ASSERT_EQ(::chmod(trap.c_str(), 0755), 0);
  const char* old = std::getenv("PATH");
  const std::string keep = old ? old : "";
  for (const std::string path : {".:/usr/bin:/bin", ":/usr/bin:/bin", "/usr/bin:/bin:."}) {
    ::setenv("PATH", path.c_str(), 1);
    TaskCmdCtx c;
    c.Argv = {"true"};
    c.Dir = tmp.str();
    TaskCmdResult r = taskPlatformRun(c);
    EXPECT_EQ(r.Code, 0) << path << ": " << r.Err;
  }
  ::setenv("PATH", keep.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(tmp.str() + "/ran"));
}

TEST(TaskPlatformRun, KeepsTheTailOfAMebibyte) {
  // 1 MiB of numbered lines; only the last 4096 bytes stay.
  TaskCmdCtx c = shLine("i=0; while [ $i -lt 16384 ]; do printf '%063d\\n' $i; i=$((i+1)); done");
  TaskCmdResult r = taskPlatformRun(c);
  ASSERT_EQ(r.Code, 0);
  ASSERT_EQ(r.Out.size(), 4096u);
  EXPECT_EQ(r.Out.substr(r.Out.size() - 6), "16383\n");
  EXPECT_EQ(r.Out.substr(0, 6), "000000");
}

TEST(TaskPlatformRun, DeadlineKillsTheWholeGroup) {
  testsupport::TempDir tmp;
  const std::string pidFile = tmp.str() + "/bg";
  TaskCmdCtx c = shLine("sleep 60 >/dev/null 2>&1 & echo $! >" + pidFile + "; echo started; sleep 60", 1s);
  const auto t0 = std::chrono::steady_clock::now();
  TaskCmdResult r = taskPlatformRun(c);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Out, "started\n");
  const int bg = std::stoi(readAll(pidFile));
  // The background child was in the group and got SIGKILL too.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !alive(bg) || readAll("/proc/" + std::to_string(bg) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(TaskPlatformRun, ABackgroundChildHoldingTheOutputDoesNotHideTheExitStatus) {
  testsupport::TempDir tmp;
  const std::string pidFile = tmp.str() + "/bg";
  TaskCmdCtx c = shLine("sleep 30 & echo $! >" + pidFile + "; echo early; exit 4");
  const auto t0 = std::chrono::steady_clock::now();
  TaskCmdResult r = taskPlatformRun(c);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(r.Code, 4);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, "early\n");
  ::kill(std::stoi(readAll(pidFile)), SIGKILL);
}

TEST(TaskPlatformRun, ACancelledContextStartsNothing) {
  TaskCmdCtx c = shLine("echo hi");
  c.Ctx->cancel();
  TaskCmdResult r = taskPlatformRun(c);
  EXPECT_EQ(r.Code, -1);
  EXPECT_NE(r.Err, "");
  EXPECT_EQ(r.Out, "");
}

}  // namespace
}  // namespace mossgate::termhost
