#include "pkg/termhost/agents/shell_check.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/termhost/attn/process_fake.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/pty/shell_at_unix.h"
#include "pkg/termhost/pty/test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeText;

TEST(ShellCheck, NamesCountByTheirNormalisedForm) {
  struct Case {
    const char* comm;
    bool vi;
    const char* want;
  } cases[] = {
      {"-zsh", false, ""},
      {" /bin/BASH ", false, ""},
      {"dash", false, ""},
      {"ksh93", false, ""},
      {"/usr/local/bin/Fish", false, "shell_unsupported"},
      {"tcsh", true, "shell_unsupported"},
      {"busybox", false, "shell_unsupported"},
      {"top", false, "shell_unknown"},
      {"", false, "shell_unknown"},
      {"-", false, "shell_unknown"},
      {"zsh", true, "vi_mode"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    auto vi = [&](const std::string& n) {
      asked.push_back(n);
      return c.vi;
    };
    EXPECT_EQ(runShellCheck(c.comm, vi), c.want) << c.comm;
    if (std::string(c.want).empty() || std::string(c.want) == "vi_mode") {
      EXPECT_EQ(asked.size(), 1u) << c.comm;
    }
  }
  EXPECT_EQ(runShellName("/x/--Zsh"), "-zsh");  // after the last "/", one dash only
  EXPECT_EQ(runShellCheck("zsh", {}), "");
}

// A start-up file with its text, scanned with every pattern of its table.
struct FileCase {
  const char* name;
  std::string text;
  bool zsh;   // in a zsh file (P1, P2, P4)
  bool bash;  // in a bash rc file (P1)
};

TEST(ShellCheck, StartupFileLines) {
  const FileCase cases[] = {
      {"bindkey", "bindkey -v\n", true, false},
      {"bindkey commented", "# bindkey -v\n", false, false},
      {"bindkey after hash", "echo hi # bindkey -v\n", false, false},
      {"bindkey after command", "autoload x; bindkey -v\n", true, false},
      {"bindkey -vx", "bindkey -vx\n", false, false},
      {"set -o vi", "  set -o vi  \n", true, true},
      {"set -o vi after &&", "true&&set -o vi\n", true, true},
      {"set -o vim", "set -o vim\n", false, false},
      {"inline hash without space", "set -o vi#x\n", true, true},
      {"export EDITOR=nvim", "export EDITOR=nvim\n", true, false},
      {"VISUAL=vi", "VISUAL=vi\n", true, false},
      {"typeset -x EDITOR", "typeset -x EDITOR=/usr/bin/vim\n", true, false},
      {"EDITOR=nano", "EDITOR=nano\n", false, false},
      {"MYEDITOR=vi", "MYEDITOR=vi\n", false, false},
      {"crlf", "set -o vi\r\n", true, true},
      {"empty", "", false, false},
  };
  TempDir tmp;
  const std::string f = (tmp / "rc").string();
  const auto zshRes = runViSources("zsh", tmp.str(), tmp.str(), [](std::string_view) { return std::string(); })
                           .files.front()
                           .res;
  const auto bashRes = runViSources("bash", tmp.str(), tmp.str(), [](std::string_view) { return std::string(); })
                            .files.front()
                            .res;
  for (const FileCase& c : cases) {
    writeText(f, c.text);
    EXPECT_EQ(runFileMatches(f, zshRes), c.zsh) << c.name;
    EXPECT_EQ(runFileMatches(f, bashRes), c.bash) << c.name;
  }
  EXPECT_FALSE(runFileMatches((tmp / "missing").string(), zshRes));
}

TEST(ShellCheck, ScanLimits) {
  TempDir tmp;
  const std::string f = (tmp / "rc").string();
  const auto res = runViSources("sh", "", "", [](std::string_view) { return std::string(); }).files.front().res;
  const std::string comment = "# " + std::string(100, 'x') + "\n";
  std::string filler;
  while (filler.size() + comment.size() < kRunViScanMax - 10) filler += comment;
  writeText(f, filler + "set -o vi\n");
  EXPECT_TRUE(runFileMatches(f, res));  // ends within the first 256 KiB
  while (filler.size() < kRunViScanMax) filler += comment;
  writeText(f, filler + "set -o vi\n");
  EXPECT_FALSE(runFileMatches(f, res));  // beyond them
  writeText(f, std::string(kRunViLineMax, 'x') + "\nset -o vi\n");
  EXPECT_FALSE(runFileMatches(f, res));  // a too-long line ends the scan
  writeText(f, std::string(kRunViLineMax - 1, 'x') + "\nset -o vi\n");
  EXPECT_TRUE(runFileMatches(f, res));
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(runFileMatches((tmp / "fifo").string(), res));  // never blocks on a pipe
}

std::vector<std::string> paths(const runViSrc& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.path);
  return out;
}

TEST(ShellCheck, SourcesPerShell) {
  std::map<std::string, std::string> env;
  RunGetenv get = [&](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths(runViSources("zsh", "/h", "/c", get)),
            (V{"/h/.zshenv", "/h/.zprofile", "/h/.zshrc", "/h/.zlogin", "/c/zshenv", "/c/zprofile", "/c/zshrc",
               "/c/zlogin", "/c/zsh/zshenv", "/c/zsh/zprofile", "/c/zsh/zshrc", "/c/zsh/zlogin"}));
  EXPECT_EQ(paths(runViSources("bash", "/h", "/c", get)),
            (V{"/h/.bashrc", "/h/.bash_profile", "/h/.bash_login", "/h/.profile", "/c/bash.bashrc", "/c/bashrc",
               "/c/profile", "/h/.inputrc", "/c/inputrc"}));
  EXPECT_EQ(paths(runViSources("dash", "", "/c", get)), (V{"/c/profile", "/c/mkshrc", "/c/ksh.kshrc"}));
  EXPECT_EQ(paths(runViSources("zsh", "", "", get)).front(), "/etc/zshenv");

  // Relative values of ZDOTDIR, INPUTRC and ENV are ignored; absolute ones count.
  env = {{"ZDOTDIR", "zd"}, {"INPUTRC", "in"}, {"ENV", "e"}};
  EXPECT_EQ(paths(runViSources("zsh", "/h", "/c", get)).front(), "/h/.zshenv");
  EXPECT_EQ(paths(runViSources("bash", "/h", "/c", get))[7], "/h/.inputrc");
  EXPECT_EQ(paths(runViSources("ksh", "/h", "/c", get)).front(), "/h/.profile");
  env = {{"ZDOTDIR", "/zd"}, {"INPUTRC", "/in"}, {"ENV", "/e"}};
  EXPECT_EQ(paths(runViSources("zsh", "/h", "/c", get)).front(), "/zd/.zshenv");
  EXPECT_EQ(paths(runViSources("bash", "/h", "/c", get))[7], "/in");
  EXPECT_EQ(paths(runViSources("ksh", "/h", "/c", get)).front(), "/e");

  // The environment alone says vi for zsh only.
  env = {{"EDITOR", "vim"}};
  EXPECT_TRUE(runViSources("zsh", "/h", "/c", get).envVi);
  EXPECT_FALSE(runViSources("bash", "/h", "/c", get).envVi);
  env = {{"VISUAL", "/usr/bin/nvim"}};
  EXPECT_TRUE(runViSources("zsh", "/h", "/c", get).envVi);
  env = {{"EDITOR", "nano"}};
  EXPECT_FALSE(runViSources("zsh", "/h", "/c", get).envVi);
}

TEST(ShellCheck, SignatureFollowsFilesAndEnvironment) {
  TempDir tmp;
  std::map<std::string, std::string> env{{"EDITOR", "nano"}};
  RunGetenv get = [&](std::string_view n) { return env[std::string(n)]; };
  const std::string rc = (tmp / "rc").string();
  const std::vector<runViFile> files{{rc, {}}};
  const std::string missing = runViSig(files, get);
  using namespace std::string_literals;
  EXPECT_EQ(missing, "VISUAL=\0EDITOR=nano\0INPUTRC=\0ZDOTDIR=\0ENV=\0"s + rc + ":-\0"s);
  writeText(rc, "abc");
  const std::string three = runViSig(files, get);
  EXPECT_NE(three.find(rc + ":3:"), std::string::npos);
  EXPECT_EQ(runViSig(files, get), three);
  env["EDITOR"] = "vi";
  EXPECT_NE(runViSig(files, get), three);
}

// A cache whose sources are a temporary home and configuration folder and a map as the
// environment; its refresh tasks are held until run.
struct CacheRig {
  TempDir tmp;
  std::string home = (tmp / "home").string(), etc = (tmp / "etc").string();
  std::map<std::string, std::string> env;
  RunViCache cache;
  std::vector<std::function<void()>> tasks;
  RunViCache::Spawn spawn = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
  testing::AttnFakeClock clock;

  CacheRig() {
    fs::create_directories(home);
    fs::create_directories(etc);
    cache.home = [this] { return home; };
    cache.etc = etc;
    cache.getenv = [this](std::string_view n) { return env[std::string(n)]; };
    cache.clock = [this] { return clock.now(); };
  }
  void runTasks() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
  RunViCache::Answer ask(const std::string& name) { return cache.get(name, clock.now(), spawn); }
  void refresh(const std::string& name) {
    cache.refresh(name, [this] { return clock.now(); });
  }
};

struct CacheFixture : ::testing::Test, CacheRig {};

TEST_F(CacheFixture, PendingThenFreshForFiveSeconds) {
  writeText(home + "/.zshrc", "bindkey -v\n");
  EXPECT_FALSE(ask("zsh").known);
  EXPECT_FALSE(ask("zsh").known);
  ASSERT_EQ(tasks.size(), 1u);  // one refresh at a time
  tasks.clear();
  refresh("zsh");
  auto a = ask("zsh");
  EXPECT_TRUE(a.known);
  EXPECT_TRUE(a.vi);
  clock.advance(4999ms);
  EXPECT_TRUE(ask("zsh").known);
  clock.advance(1ms);
  EXPECT_FALSE(ask("zsh").known);  // stale: a new refresh
  EXPECT_EQ(tasks.size(), 1u);
}

TEST_F(CacheFixture, UnchangedSignatureKeepsTheAnswerWithoutReading) {
  const std::string rc = home + "/.bashrc";
  writeText(rc, "set -o vi\n");
  (void)ask("bash");
  tasks.clear();
  refresh("bash");
  ASSERT_TRUE(ask("bash").vi);
  // Same size and modification time: the file is not read again.
  struct stat st{};
  ASSERT_EQ(::stat(rc.c_str(), &st), 0);
  writeText(rc, "set +o vi\n");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, rc.c_str(), times, 0), 0);
  clock.advance(5s);
  refresh("bash");
  EXPECT_TRUE(ask("bash").vi);
  // A real change is seen.
  writeText(rc, "# nothing\n");
  clock.advance(5s);
  refresh("bash");
  auto a = ask("bash");
  EXPECT_TRUE(a.known);
  EXPECT_FALSE(a.vi);
}

TEST_F(CacheFixture, WhichFilesCountForWhichShell) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::map<std::string, std::string> env;
    std::map<std::string, bool> want;
  } cases[] = {
      {"EDITOR in a zsh file", "/.zshenv", "export EDITOR=nvim\n", {}, {{"zsh", true}, {"bash", false}}},
      {"EDITOR in a bash file", "/.bashrc", "export EDITOR=nvim\n", {}, {{"bash", false}, {"zsh", false}}},
      {"inputrc", "/.inputrc", "set editing-mode vi\n", {}, {{"bash", true}, {"zsh", false}, {"sh", false}}},
      {"EDITOR in the environment", "", "", {{"EDITOR", "vim"}}, {{"zsh", true}, {"bash", false}}},
      {"profile", "/.profile", "set -o vi\n", {}, {{"bash", true}, {"dash", true}, {"zsh", false}}},
      {"system zshrc", "etc:/zsh/zshrc", "bindkey -v\n", {}, {{"zsh", true}, {"bash", false}}},
      {"relative ENV", "/rel", "set -o vi\n", {{"ENV", "rel"}}, {{"dash", false}}},
      {"absolute ENV", "/abs", "set -o vi\n", {{"ENV", "HOME/abs"}}, {{"dash", true}}},
  };
  for (const Case& c : cases) {
    CacheRig f;
    f.env = c.env;
    for (auto& [k, v] : f.env)
      if (v.starts_with("HOME/")) v = f.home + v.substr(4);
    if (!c.file.empty()) {
      const bool inEtc = c.file.starts_with("etc:");
      const std::string p = (inEtc ? f.etc : f.home) + (inEtc ? c.file.substr(4) : c.file);
      fs::create_directories(fs::path(p).parent_path());
      writeText(p, c.text);
    }
    for (const auto& [shell, vi] : c.want) {
      f.refresh(shell);  // no entry yet: nothing stored
      (void)f.ask(shell);
      f.runTasks();
      auto a = f.ask(shell);
      EXPECT_TRUE(a.known) << c.name << " " << shell;
      EXPECT_EQ(a.vi, vi) << c.name << " " << shell;
    }
  }
}

TEST(ShellCheck, SessionShellWithAFakeTable) {
  fakePC table(1, 1000);
  table.set({
      {.Pid = 100, .Pgid = 100, .Sid = 100, .Tpgid = 100, .Uid = 1000, .Comm = "-zsh"},       // the shell holds its terminal
      {.Pid = 200, .Pgid = 200, .Sid = 200, .Tpgid = 210, .Uid = 1000, .Comm = "zsh"},        // bash in its foreground
      {.Pid = 210, .Pgid = 210, .Sid = 200, .Tpgid = 210, .Uid = 1000, .Comm = "bash"},
      {.Pid = 300, .Pgid = 300, .Sid = 300, .Tpgid = 310, .Uid = 1000, .Comm = "zsh"},        // vim in its foreground
      {.Pid = 310, .Pgid = 310, .Sid = 300, .Tpgid = 310, .Uid = 1000, .Comm = "vim"},
      {.Pid = 400, .Pgid = 400, .Sid = 400, .Tpgid = 410, .Uid = 1000, .Comm = "zsh"},        // a foreground group of another session
      {.Pid = 410, .Pgid = 410, .Sid = 999, .Tpgid = 410, .Uid = 1000, .Comm = "bash"},
      {.Pid = 500, .Pgid = 500, .Sid = 500, .Tpgid = 510, .Uid = 1000, .Comm = "zsh"},        // a foreground leader that is gone
      {.Pid = 600, .Pgid = 600, .Sid = 600, .Tpgid = 610, .Uid = 1000, .Comm = "bash"},       // fish in its foreground
      {.Pid = 610, .Pgid = 610, .Sid = 600, .Tpgid = 610, .Uid = 1000, .Comm = "fish"},
  });
  RunProcGet get = [&](int pid) { return table.Get(pid); };
  std::vector<std::string> asked;
  bool pendingAnswer = false;
  auto vi = [&](const std::string& n, bool& pending) {
    asked.push_back(n);
    if (pendingAnswer) pending = true;
    return n == "bash" || pendingAnswer;
  };
  EXPECT_EQ(runSessionShell(100, get, vi), "");
  EXPECT_EQ(runSessionShell(200, get, vi), "vi_mode");  // bash is checked, not zsh
  EXPECT_EQ(asked.back(), "bash");
  EXPECT_EQ(runSessionShell(300, get, vi), "");  // vim is no shell: zsh is the candidate
  EXPECT_EQ(asked.back(), "zsh");
  EXPECT_EQ(runSessionShell(400, get, vi), "shell_unknown");
  EXPECT_EQ(runSessionShell(500, get, vi), "shell_unknown");
  EXPECT_EQ(runSessionShell(600, get, vi), "shell_unsupported");
  EXPECT_EQ(runSessionShell(700, get, vi), "shell_unknown");
  EXPECT_EQ(runSessionShell(0, get, vi), "shell_unknown");
  EXPECT_EQ(runSessionShell(100, {}, vi), "shell_unknown");
  pendingAnswer = true;
  EXPECT_EQ(runSessionShell(100, get, vi), "vi_pending");
}

TEST(ShellCheck, ViHookReplacesTheCache) {
  RunViCache cache;
  int spawned = 0;
  auto f = runViFunc([](const std::string& n) { return n == "zsh"; }, cache, {},
                     [&](std::function<void()>) { ++spawned; });
  bool pending = false;
  EXPECT_TRUE(f("zsh", pending));
  EXPECT_FALSE(f("bash", pending));
  EXPECT_FALSE(pending);
  EXPECT_EQ(spawned, 0);
}

// Real shells on real terminals, with start-up files in a temporary home: the first
// check is pending while the files are read in the background, then the answer comes
// from the cache. A bash started inside zsh that holds the terminal is the one checked.
struct RealShells : CacheFixture {
  std::function<bool(const std::string&, bool&)> vi =
      runViFunc({}, cache, [this] { return clock.now(); }, [this](std::function<void()> t) {
        tasks.push_back(std::move(t));
      });
  std::string check(int pid) { return runSessionShell(pid, sysProc, vi); }
  static std::optional<pcProc> sysProc(int pid) { return sysPC().Get(pid); }
  // Asks until the answer is no longer pending, running refresh tasks in between.
  std::string settle(int pid) {
    std::string w = check(pid);
    for (int i = 0; i < 10 && w == kRunViPending; ++i) {
      runTasks();
      w = check(pid);
    }
    return w;
  }
};

TEST_F(RealShells, ZshWithBindkeyThenBashWithSetOVi) {
  writeText(home + "/.zshrc", "PS1='zsh-ready> '\nbindkey -v\n");
  writeText(home + "/.bashrc", "set -o vi\nPS1='bash-ready> '\n");
  ScopedEnv h("HOME", home);
  ScopedEnv z("ZDOTDIR", std::nullopt);
  ScopedEnv shell("SHELL", "/usr/bin/zsh");
  auto p = PTYAtSpawner({})("vi", 80, 24, {}, home);
  ASSERT_TRUE(p) << p.error();
  testing::Term t(*p);
  t.expect("zsh-ready> ");
  const int pid = t.proc().Pid();

  EXPECT_EQ(check(pid), kRunViPending);
  ASSERT_EQ(tasks.size(), 1u);
  runTasks();
  EXPECT_EQ(check(pid), kRunViMode);
  EXPECT_TRUE(tasks.empty());  // answered from the cache

  t.send("bash -i\r");
  t.expect("bash-ready> ");
  ASSERT_TRUE(testing::eventually([&] {
    auto sh = sysProc(pid);
    return sh && sh->Tpgid != pid;
  }));
  EXPECT_EQ(check(pid), kRunViPending);  // bash has no answer yet
  runTasks();
  EXPECT_EQ(check(pid), kRunViMode);
}

TEST_F(RealShells, PlainZshAndBashAreTypeable) {
  writeText(home + "/.zshrc", "PS1='zsh-ready> '\n");
  writeText(home + "/.bashrc", "PS1='bash-ready> '\n");
  ScopedEnv h("HOME", home);
  ScopedEnv z("ZDOTDIR", std::nullopt);
  ScopedEnv e1("EDITOR", std::nullopt);
  ScopedEnv e2("VISUAL", std::nullopt);
  ScopedEnv shell("SHELL", "/usr/bin/zsh");
  auto p = PTYAtSpawner({})("plain", 80, 24, {}, home);
  ASSERT_TRUE(p) << p.error();
  testing::Term t(*p);
  t.expect("zsh-ready> ");
  const int pid = t.proc().Pid();
  EXPECT_EQ(settle(pid), "");
  t.send("bash -i\r");
  t.expect("bash-ready> ");
  ASSERT_TRUE(testing::eventually([&] {
    auto sh = sysProc(pid);
    return sh && sh->Tpgid != pid;
  }));
  EXPECT_EQ(settle(pid), "");
  t.send("sleep 30\r");  // a program that is no shell: bash stays the candidate
  ASSERT_TRUE(testing::eventually([&] {
    auto sh = sysProc(pid);
    auto fg = sh ? sysProc(sh->Tpgid) : std::nullopt;
    return fg && fg->Comm == "sleep";
  }));
  EXPECT_EQ(settle(pid), "");
}

}  // namespace
}  // namespace mossgate::termhost
