#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/termhost/exec/spawn.h"
#include "platform/proctable.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::shared_ptr<ExecStream>& s) {
  std::string out;
  if (!s) return out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = s->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Reads until the output holds want (or the stream ends).
std::string readUntil(const std::shared_ptr<ExecStream>& s, const std::string& want) {
  std::string out;
  std::uint8_t buf[4096];
  while (out.find(want) == std::string::npos) {
    auto n = s->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

int openFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

bool gone(int pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    auto p = platform::readProc(pid);
    if (!p || p->zombie()) return true;
  }
  return false;
}

void writeFile(const std::filesystem::path& p, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

class ExecSpawn : public ::testing::Test {
 protected:
  ExecSpec request(std::uint8_t flags, std::vector<std::string> args) {
    ExecSpec s;
    s.Start.Flags = flags;
    s.Start.Args = std::move(args);
    s.Env = {"PATH=/usr/bin:/bin", "HOME=" + tmp_.str(), "LC_ALL=C"};
    return s;
  }
  std::shared_ptr<ExecProcess> start(const ExecSpec& s) {
    auto p = startUnixExec(s);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : nullptr;
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
  testsupport::ScopedEnv home_{"HOME", tmp_.str()};
};

TEST_F(ExecSpawn, PtyHasTheRequestedSize) {
  ExecSpec s = request(kExecFlagPTY, {"stty size"});
  s.Start.Cols = 80;
  s.Start.Rows = 24;
  auto p = start(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ShellUsed(), kExecShellLogin);
  EXPECT_EQ(p->Output(2), nullptr);
  EXPECT_EQ(p->Stdin(), nullptr);
  EXPECT_NE(readAll(p->Output(1)).find("24 80"), std::string::npos);
  EXPECT_EQ(p->Wait(), (ExecStatus{0, 0}));
  EXPECT_EQ(p->Wait(), (ExecStatus{0, 0}));
  p->Release();
}

TEST_F(ExecSpawn, PipesKeepStreamsApartAndClosedStdinReadsEnd) {
  auto p = start(request(kExecFlagArgv, {"sh", "-c", "echo out; echo err >&2; cat; echo done $?"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ShellUsed(), kExecShellArgv);
  EXPECT_EQ(p->Stdin(), nullptr);
  EXPECT_EQ(p->Output(3), nullptr);
  std::string err;
  std::thread t([&] { err = readAll(p->Output(2)); });
  EXPECT_EQ(readAll(p->Output(1)), "out\ndone 0\n");
  t.join();
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(p->Wait(), (ExecStatus{0, 0}));
  p->Release();
}

TEST_F(ExecSpawn, PipeStdinCarriesInputUntilClosed) {
  auto p = start(request(kExecFlagArgv | kExecFlagStdin, {"/bin/cat"}));
  ASSERT_TRUE(p);
  ASSERT_NE(p->Stdin(), nullptr);
  ASSERT_TRUE(p->Stdin()->Write(base::asBytes("hello\n")));
  p->CloseStdin();
  p->CloseStdin();
  EXPECT_EQ(readAll(p->Output(1)), "hello\n");
  EXPECT_EQ(p->Wait(), (ExecStatus{0, 0}));
  p->Release();
  p->Release();
}

TEST_F(ExecSpawn, PtyStdinEndSendsOneEndOfTransmission) {
  ExecSpec s = request(kExecFlagPTY | kExecFlagStdin,
                    {"stty raw -echo; echo ready; head -c 2 | od -An -tx1"});
  s.Start.Cols = 80;
  s.Start.Rows = 24;
  auto p = start(s);
  ASSERT_TRUE(p);
  ASSERT_NE(p->Stdin(), nullptr);
  EXPECT_NE(readUntil(p->Output(1), "ready").find("ready"), std::string::npos);
  p->CloseStdin();
  p->CloseStdin();
  ASSERT_TRUE(p->Stdin()->Write(base::asBytes("Z")));
  EXPECT_NE(readAll(p->Output(1)).find("04 5a"), std::string::npos);
  EXPECT_EQ(p->Wait().Code, 0);
  p->Release();
}

TEST_F(ExecSpawn, ChildHasOnlyStandardDescriptorsAndDefaultSignals) {
  // The daemon side ignores and blocks signals and holds many descriptors.
  struct sigaction ign {}, oldAct {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ign, &oldAct);
  sigset_t block, oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  int extra = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  const std::string script =
      "for n in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 30 40 50 60; do "
      "[ -e /proc/$$/fd/$n ] && echo fd $n; done; exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
  for (std::uint8_t flags : {std::uint8_t(0), kExecFlagPTY}) {
    ExecSpec s = request(flags | kExecFlagArgv, {"/bin/sh", "-c", script});
    s.Start.Cols = 80;
    s.Start.Rows = 24;
    auto p = start(s);
    ASSERT_TRUE(p);
    std::string out = readAll(p->Output(1));
    EXPECT_NE(out.find("fd 0"), std::string::npos) << out;
    EXPECT_NE(out.find("fd 2"), std::string::npos) << out;
    EXPECT_EQ(out.find("fd 3"), std::string::npos) << out;
    EXPECT_EQ(out.find("fd 1\r\nfd 2\r\nfd ", 0), std::string::npos) << out;
    EXPECT_EQ(out.find("fd 1\nfd 2\nfd "), std::string::npos) << out;
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
    EXPECT_EQ(p->Wait().Code, 0);
    p->Release();
  }
  ::close(extra);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR2, &oldAct, nullptr);
}

TEST_F(ExecSpawn, KillTreeEndsGrandchildrenEvenInTheirOwnSession) {
  auto p = start(request(kExecFlagArgv, {"/bin/sh", "-c",
                                      "setsid sleep 1000 & echo $!; sleep 1000 & echo $!; wait"}));
  ASSERT_TRUE(p);
  std::string out = readUntil(p->Output(1), "\n");
  while (std::count(out.begin(), out.end(), '\n') < 2) out += readUntil(p->Output(1), "\n");
  int escaped = 0, inSession = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &escaped, &inSession), 2) << out;
  // Wait until the escaped one has its own session.
  for (int i = 0; i < 200; ++i) {
    auto info = platform::readProc(escaped);
    if (info && info->sid == escaped && info->comm == "sleep") break;
    std::this_thread::sleep_for(10ms);
  }
  p->KillTree();
  p->KillTree();
  EXPECT_EQ(p->Wait(), (ExecStatus{137, 9}));
  EXPECT_TRUE(gone(escaped));
  EXPECT_TRUE(gone(inSession));
  p->Release();
}

TEST_F(ExecSpawn, SignalReachesTheWholeProcessGroup) {
  auto p = start(request(kExecFlagArgv, {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}));
  ASSERT_TRUE(p);
  int child = 0;
  std::string out = readUntil(p->Output(1), "\n");
  ASSERT_EQ(std::sscanf(out.c_str(), "%d", &child), 1);
  p->Signal(9);  // not a signal code: nothing happens
  p->Signal(2);
  EXPECT_EQ(p->Wait(), (ExecStatus{143, 15}));
  EXPECT_TRUE(gone(child));
  p->Release();

  auto q = start(request(kExecFlagArgv, {"/bin/sleep", "1000"}));
  ASSERT_TRUE(q);
  std::this_thread::sleep_for(50ms);
  q->Signal(1);
  EXPECT_EQ(q->Wait(), (ExecStatus{130, 2}));
}

TEST_F(ExecSpawn, ExitStatusesMap) {
  auto p = start(request(0, {"exit 3"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), (ExecStatus{3, 0}));
  EXPECT_EQ(execStatusOf(0x7f | (SIGSTOP << 8)), (ExecStatus{-1, 0}));
  EXPECT_EQ(execStatusOf(SIGKILL), (ExecStatus{137, 9}));
  EXPECT_EQ(execStatusOf(5 << 8), (ExecStatus{5, 0}));
}

TEST_F(ExecSpawn, FailedStartsGiveTheirReasonAndLeakNothing) {
  writeFile(tmp_ / "plain.txt", "x", 0644);
  writeFile(tmp_ / "noexec", "#!/bin/sh\n", 0644);
  const int before = openFds();
  struct Case {
    ExecSpec s;
    std::uint8_t reason;
    std::string text;
  };
  ExecSpec cwdFile = request(0, {"true"});
  cwdFile.Start.Cwd = (tmp_ / "plain.txt").string();
  ExecSpec cmd = request(0, {"dir"});
  cmd.Start.Shell = kExecShellCmd;
  ExecSpec pwsh = request(0, {"Get-Date"});
  pwsh.Start.Shell = kExecShellPwsh;
  pwsh.Env = {"PATH=" + tmp_.str()};
  const std::vector<Case> cases = {
      {request(kExecFlagArgv, {"/nonexistent/prog"}), kExecNotFound, "not_found: not found"},
      {request(kExecFlagArgv, {"no-such-program-here"}), kExecNotFound, "not_found: not found"},
      {request(kExecFlagArgv, {(tmp_ / "noexec").string()}), kExecSpawnFailed,
       "spawn_failed: not executable"},
      {cwdFile, kExecSpawnFailed, "spawn_failed: cwd is not a directory"},
      {cmd, kExecNotFound, "not_found: cmd.exe exists on Windows only"},
      {pwsh, kExecNotFound, "not_found: not found"},
      {request(kExecFlagArgv | kExecFlagPTY, {"/nonexistent/prog"}), kExecNotFound,
       "not_found: not found"},
  };
  for (const auto& c : cases) {
    auto p = startUnixExec(c.s);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().Reason, c.reason) << c.text;
    EXPECT_EQ(p.error().text(), c.text);
  }
  // A program that passes the checks but cannot be run (a file that is not a program).
  writeFile(tmp_ / "garbage", "\x7f" "ELFgarbage", 0755);
  auto g = startUnixExec(request(kExecFlagArgv, {(tmp_ / "garbage").string()}));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Reason, kExecSpawnFailed) << g.error().text();
  EXPECT_EQ(openFds(), before);
}

TEST_F(ExecSpawn, RelativeProgramPathsAndWorkingDirectory) {
  writeFile(tmp_ / "src" / "tools" / "hello", "#!/bin/sh\necho hello from $(pwd)\n", 0755);
  ExecSpec s = request(kExecFlagArgv, {"tools/hello"});
  s.Start.Cwd = "src";
  auto p = start(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(p->Output(1)), "hello from " + (tmp_ / "src").string() + "\n");
  EXPECT_EQ(p->Wait().Code, 0);
}

TEST(ExecLookPath, FollowsTheSearchRules) {
  testsupport::TempDir tmp;
  writeFile(tmp / "a" / "tool", "#!/bin/sh\n", 0644);     // not executable
  std::filesystem::create_directories(tmp / "b" / "tool");  // a directory
  writeFile(tmp / "c" / "tool", "#!/bin/sh\n", 0755);
  writeFile(tmp / "bin" / "rel", "#!/bin/sh\n", 0755);
  writeFile(tmp / "sub" / "prog", "#!/bin/sh\n", 0700);
  const std::string a = (tmp / "a").string(), b = (tmp / "b").string(),
                    c = (tmp / "c").string();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string dir;
    std::string want;  // a path, or "!" + the error text
  };
  const std::vector<Case> cases = {
      {"ls", {"HOME=/x"}, "", "/usr/bin/ls"},
      {"ls", {"PATH="}, "", "!not_found: not found"},
      {"tool", {"PATH=" + a}, "", "!spawn_failed: not executable"},
      {"tool", {"PATH=" + b}, "", "!spawn_failed: not executable"},
      {"tool", {"PATH=" + a + ":" + c}, "", c + "/tool"},
      {"tool", {"PATH=/nope", "PATH=::" + c}, "", c + "/tool"},
      {"tool", {"PATH=" + c, "PATH=/nope"}, "", "!not_found: not found"},
      {"rel", {"PATH=bin:.:" + c}, tmp.str(), "!not_found: not found"},
      {c + "/tool", {"PATH="}, "", c + "/tool"},
      {"sub/prog", {}, tmp.str(), (tmp / "sub" / "prog").string()},
      {"sub/none", {}, tmp.str(), "!not_found: not found"},
      {"", {}, "", "!not_found: not found"},
  };
  for (const auto& k : cases) {
    auto r = lookPathEnv(k.name, k.env, k.dir);
    std::string got = r ? *r : "!" + r.error().text();
    EXPECT_EQ(got, k.want) << k.name << " with " << (k.env.empty() ? "" : k.env.back());
  }
}

TEST(ExecArgvAndDir, BuildTheCommand) {
  testsupport::TempDir tmp;
  ExecStart line;
  line.Args = {"echo $HOME"};
  auto l = execArgv({}, line, "", "/bin/zsh");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Path, "/bin/zsh");
  EXPECT_EQ(l->Argv, (std::vector<std::string>{"/bin/zsh", "-lc", "echo $HOME"}));
  EXPECT_EQ(l->ShellUsed, kExecShellLogin);
  ExecStart vec;
  vec.Flags = kExecFlagArgv;
  vec.Args = {"ls", "-l"};
  auto v = execArgv({"PATH=/usr/bin"}, vec);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Path, "/usr/bin/ls");
  EXPECT_EQ(v->Argv, vec.Args);
  EXPECT_EQ(v->ShellUsed, kExecShellArgv);

  writeFile(tmp / "f", "x", 0644);
  std::filesystem::create_directories(tmp / "src");
  EXPECT_EQ(execDir("", tmp.str()).value_or("?"), tmp.str());
  EXPECT_EQ(execDir("src", tmp.str()).value_or("?"), (tmp / "src").string());
  EXPECT_EQ(execDir("/tmp", tmp.str()).value_or("?"), "/tmp");
  for (const std::string& bad : {std::string("f"), std::string("nope"), (tmp / "f").string()}) {
    auto d = execDir(bad, tmp.str());
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().text(), "spawn_failed: cwd is not a directory");
  }
}

}  // namespace
}  // namespace mossgate::termhost
