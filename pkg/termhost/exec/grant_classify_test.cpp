#include "pkg/termhost/exec/grant_classify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/termhost/exec/grant_classify_fixture.h"
#include "pkg/termhost/exec/grant_classify_scripts.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace classifytest;

// "@HOME@" in a case stands for the fixture's home directory.
std::string withHome(std::string s, const std::string& home) {
  for (std::size_t at; (at = s.find("@HOME@")) != std::string::npos;) s.replace(at, 6, home);
  return s;
}

class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    fx_ = std::make_unique<GrantFolder>(root_);
  }

  ExecStart lineRecord(const std::string& line) const {
    ExecStart r;
    r.Shell = kExecShellLogin;
    r.Args = {withHome(line, fx_->home)};
    return r;
  }
  ExecStart argvRecord(std::vector<std::string> args) const {
    ExecStart r;
    r.Flags = kExecFlagArgv;
    for (std::string& a : args) a = withHome(a, fx_->home);
    r.Args = std::move(args);
    return r;
  }

  // What the original record runs (a line through /bin/sh, else the argument vector)
  // and what its rewrite runs, each in a freshly built folder: output, exit status and
  // the files left behind.
  void expectSameRun(const ExecStart& orig, const ExecStart& rewritten) {
    const auto env = runEnv(fx_->home);
    const std::vector<std::string> argv =
        orig.Argv() ? orig.Args : std::vector<std::string>{"/bin/sh", "-c", orig.Args[0]};
    fx_->build();
    const Ran before = runProgram(argv, fx_->folder, env);
    const auto filesBefore = snapshot(fx_->folder);
    fx_->build();
    const Ran after = runProgram(rewritten.Args, rewritten.Cwd, env);
    const auto filesAfter = snapshot(fx_->folder);
    EXPECT_EQ(before, after) << rewritten.Args[2];
    EXPECT_EQ(filesBefore, filesAfter) << rewritten.Args[2];
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  std::unique_ptr<GrantFolder> fx_;
};

struct Case {
  std::string line;                // a command line, or
  std::vector<std::string> argv;  // an argument vector
  std::string want;                // the reason
  bool run = false;                // compare the original with the rewrite
  std::string mode = "normal";
};

TEST_F(Classify, CommandTable) {
  const bool haveNpm = ::access("/usr/bin/npm", X_OK) == 0;
  const std::vector<Case> cases = {
      // Simple tools, their letters and their operands.
      {"ls -la src", {}, "", true},
      {"ls -R src", {}, "not_allowlisted"},
      {"rm -rf build", {}, "not_allowlisted"},
      {"rm a b c d e f g h i j k", {}, "delete_many"},
      {"rm a b c d e f g h i j", {}, "", true},
      {"rm *.o", {}, "delete_many"},
      {"rm -- *.o", {}, "delete_many"},
      {"rm -f a.o", {}, "", true},
      {"rm -- sub", {}, "agent_config"},
      {"mkdir -p out", {}, "", true},
      {"mv src moved", {}, "", true},
      {"mv sub elsewhere", {}, "agent_config"},
      {"cat ~/.ssh/id_rsa", {}, "unreadable"},
      {"cat @HOME@/.ssh/id_rsa", {}, "secret"},
      {"cat @HOME@/.bashrc", {}, "tamper"},
      {"cat @HOME@/outside/secret.txt", {}, "outside_folder"},
      {"cat links/out", {}, "outside_folder"},
      {"cat @HOME@/.config/mossgate-host/x", {}, "secret"},
      {"cat notes.txt | sort -r > sorted.txt; wc -l < notes.txt", {}, "", true},
      {"sort < notes.txt 2>&1 | head -n2 >> log.txt", {}, "", true},
      {"tail -2 notes.txt && tr a b < notes.txt", {}, "", true},
      {"diff -u notes.txt src/main.c", {}, "", true},
      {"diff --side-by-side notes.txt src/main.c", {}, "not_allowlisted"},
      {"cat *.txt", {}, "", true},
      {"cat .*", {}, "unreadable"},
      {"ls src/*", {}, "unreadable"},
      {"cat a.o =b", {}, "unreadable"},
      {"pwd; sleep 0; true", {}, "", true},
      {"pwd x", {}, "not_allowlisted"},
      {"which ls sh", {}, "", true},
      {"echo a/../b", {}, "unreadable"},
      {"echo see /etc/shadow", {}, "secret"},
      {"echo --to=@HOME@/.ssh/k", {}, "secret"},
      {"head -x@HOME@ notes.txt", {}, "unreadable"},
      {"curl http://x", {}, "not_allowlisted"},
      // Redirections.
      {"echo hello > notes.txt", {}, "", true},
      {"echo x > ../y", {}, "unreadable"},
      {"echo x > /dev/null 2>&1", {}, "", true},
      {"echo hi > .git/x", {}, "agent_config"},
      {"echo x > CLAUDE.md", {}, "agent_config"},
      {"cat < @HOME@/.ssh/id_rsa", {}, "secret"},
      // grep and rg letters.
      {"grep -rn foo .", {}, "not_allowlisted"},
      {"grep -n foo src", {}, "", true},
      {"grep -n --color=never foo src/main.c notes.txt", {}, "", true},
      {"grep -n -e foo notes.txt", {}, "not_allowlisted"},
      {"rg --hidden -n foo", {}, ""},
      {"rg --pre cat foo", {}, "not_allowlisted"},
      // find.
      {"find . -name '*.c' -type f", {}, "", true},
      {"find . -delete", {}, "not_allowlisted"},
      {"find . -exec rm {} ;", {}, "unreadable"},
      {"find / -name x", {}, "outside_folder"},
      // git: subcommands, options, hardening.
      {"git status -uno", {}, "", true},
      {"git status -u", {}, "not_allowlisted"},
      {"git add new.txt && git commit -m msg && git log --oneline", {}, "", true},
      {"git log -n 1 --format=%s && git diff --stat HEAD", {}, "", true},
      {"git push", {}, "not_allowlisted"},
      {"git -c core.pager=less log", {}, "not_allowlisted"},
      {"git log --output=x", {}, "not_allowlisted"},
      {"git diff -- @HOME@/outside", {}, "outside_folder"},
      // Runners.
      {"npm install", {}, "runner"},
      {"npm install", {}, "", false, "trust"},
      {"npm ci --ignore-scripts", {}, "runner"},
      {"npm install left-pad", {}, "install"},
      {"npm run build -- --prod", {}, "runner", haveNpm},
      {"npm test --registry=x", {}, "code"},
      {"npm publish", {}, "not_allowlisted"},
      {"go test -run TestX ./...", {}, "runner"},
      {"go test -coverprofile=c.out", {}, "code"},
      {"go test -count=1 -timeout 30s ./src", {}, "runner"},
      {"cargo build --release -p foo", {}, "runner"},
      {"cargo publish", {}, "not_allowlisted"},
      {"pytest -q -k 'a and b' --tb=short", {}, "runner"},
      {"pytest --pdb", {}, "code"},
      {"python script.py", {}, "runner"},
      {"python3 script.py", {}, "runner", true},
      {"python3 script.py", {}, "", true, "trust"},
      {"python -c code", {}, "code"},
      {"python", {}, "code"},
      {"python src", {}, "code"},
      {"python missing.py", {}, "code"},
      {"node @HOME@/outside/secret.txt", {}, "outside_folder"},
      {"python -m pytest -x", {}, "runner"},
      {"python3 -m unittest -q", {}, "runner"},
      {"python -m http.server", {}, "code"},
      {"./build.sh", {}, "runner", true},
      {"./build.sh --fast out", {}, "runner", true},
      {"./build.sh @HOME@/.ssh/id_rsa", {}, "secret"},
      {"/usr/bin/ls", {}, "program_outside_folder"},
      {"/usr/bin/ls", {}, "", false, "trust-nofolder"},
      {"FOO=1 make", {}, "unreadable"},
      {"make FOO=1", {}, "code"},
      {"make", {}, "runner", true},
      {"make -j4 -s build", {}, "runner", true},
      {"make -C /tmp", {}, "code"},
      {"make -f other.mk", {}, "code"},
      {"ls src && make", {}, "runner"},
      {"make && curl x", {}, "not_allowlisted"},
      // The shell language refuses the rest.
      {"echo $HOME", {}, "unreadable"},
      {"ls `id`", {}, "unreadable"},
      {"cd /tmp && ls", {}, "unreadable"},
      {"ls &", {}, "unreadable"},
      // Argument vectors: words as they stand, no globs.
      {"", {"ls", "-la", "src"}, "", true},
      {"", {"bash", "-c", "ls src | sort -r"}, "", true},
      {"", {"/bin/sh", "-c", "echo $HOME"}, "unreadable"},
      {"", {"echo", "$HOME", "*", "it's"}, "", true},
      {"", {"/bin/ls"}, "program_outside_folder"},
      {"", {"cat", "@HOME@/.ssh/id_rsa"}, "secret"},
      {"", {"git", "status", "--porcelain"}, "", true},
      // A trust grant without a folder.
      {"ls /usr/bin", {}, "", false, "trust-nofolder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.empty() ? c.argv.front() + " ..." : c.line);
    grantCtx ctx = fx_->ctx(c.mode);
    ExecStart req = c.argv.empty() ? lineRecord(c.line) : argvRecord(c.argv);
    if (c.mode == "trust-nofolder") req.Cwd = fx_->folder;
    const ExecStart orig = req;
    const grantVerdict v = classify(ctx, req);
    EXPECT_EQ(v.reason, c.want);
    EXPECT_EQ(v.kind, "exec");
    EXPECT_EQ(v.text, execShownCommand(orig));
    if (v.reason.empty() || v.reason == kGrantRunner) {
      ASSERT_EQ(req.Args.size(), 3u);
      EXPECT_EQ(req.Args[0], "/bin/sh");
      EXPECT_EQ(req.Args[1], "-c");
      EXPECT_EQ(req.Cwd, fx_->folder);
      EXPECT_EQ(req.Flags, kExecFlagArgv);
      EXPECT_EQ(req.Shell, kExecShellDefault);
      if (c.run) expectSameRun(orig, req);
    } else {
      EXPECT_EQ(req, orig);
      EXPECT_FALSE(c.run) << "a refused case cannot run";
    }
  }
}

TEST_F(Classify, RewritesAcceptedRecord) {
  grantCtx ctx = fx_->ctx();
  ExecStart req = lineRecord("ls -la src");
  req.Flags = kExecFlagStdin | kExecFlagJob | kExecFlagBackground | kExecFlagGrant |
              kExecFlagOwnerApproval;
  req.Env = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C"}};
  req.TimeoutSec = 9;
  const grantVerdict v = classify(ctx, req);
  EXPECT_EQ(v, (grantVerdict{"exec", "ls -la src", ""}));
  EXPECT_EQ(req.Args, (std::vector<std::string>{"/bin/sh", "-c", "'ls' '-la' 'src'"}));
  EXPECT_EQ(req.Cwd, fx_->folder);
  EXPECT_EQ(req.Flags, kExecFlagStdin | kExecFlagJob | kExecFlagBackground | kExecFlagArgv);
  EXPECT_EQ(req.Shell, kExecShellDefault);
  EXPECT_EQ(req.TimeoutSec, 9u);
  EXPECT_EQ(req.Env.size(), 2u);
  EXPECT_EQ(ctx.cwd, fx_->folder);

  // git runs hardened.
  req = lineRecord("git status");
  ASSERT_EQ(classify(ctx, req).reason, "");
  EXPECT_NE(req.Args[2].find("'core.hooksPath=/dev/null'"), std::string::npos) << req.Args[2];
}

TEST_F(Classify, RecordChecksComeFirst) {
  struct RecCase {
    std::string name;
    std::function<void(ExecStart&)> edit;
    std::string want;
  };
  const std::vector<RecCase> cases = {
      {"pty", [](ExecStart& r) { r.Flags |= kExecFlagPTY; r.Shell = 1; }, "power"},
      {"power", [](ExecStart& r) { r.Flags |= kExecFlagPower; }, "power"},
      {"pwsh", [](ExecStart& r) { r.Shell = kExecShellPwsh; }, "unreadable"},
      {"cmd", [](ExecStart& r) { r.Shell = kExecShellCmd; }, "unreadable"},
      {"default shell", [](ExecStart& r) { r.Shell = kExecShellDefault; }, ""},
      {"PATH", [](ExecStart& r) { r.Env = {{"LANG", "C"}, {"PATH", "/tmp"}}; }, "env"},
      {"LD_PRELOAD", [](ExecStart& r) { r.Env = {{"LD_PRELOAD", "x.so"}}; }, "env"},
      {"LANG, LC_ALL, TERM",
       [](ExecStart& r) { r.Env = {{"LANG", "C"}, {"LC_ALL", "C"}, {"TERM", "xterm"}}; }, ""},
      {"LC_ lower", [](ExecStart& r) { r.Env = {{"LC_all", "C"}}; }, "env"},
      {"relative cwd", [](ExecStart& r) { r.Cwd = "proj"; }, "unreadable"},
      {"cwd with ..", [this](ExecStart& r) { r.Cwd = fx_->folder + "/../proj"; }, "unreadable"},
      {"cwd outside", [this](ExecStart& r) { r.Cwd = fx_->home + "/outside"; }, "outside_folder"},
      {"cwd below", [this](ExecStart& r) { r.Cwd = fx_->folder + "/src/"; }, ""},
      {"two lines", [](ExecStart& r) { r.Args.push_back("ls"); }, "unreadable"},
      {"no line", [](ExecStart& r) { r.Args.clear(); }, "unreadable"},
      {"empty argv", [](ExecStart& r) { r.Flags = kExecFlagArgv; r.Args.clear(); }, "unreadable"},
  };
  for (const RecCase& c : cases) {
    SCOPED_TRACE(c.name);
    grantCtx ctx = fx_->ctx();
    ExecStart req = lineRecord("ls");
    c.edit(req);
    EXPECT_EQ(classify(ctx, req).reason, c.want);
  }
  // Without a folder and without a working directory there is nothing to run in.
  grantCtx ctx = fx_->ctx("trust-nofolder");
  ExecStart req = lineRecord("ls");
  EXPECT_EQ(classify(ctx, req).reason, "unreadable");
}

// A file named like an option cannot turn a glob into an option: the rewritten line
// passes it behind "./", where the original line would let sort write CLAUDE.md.
TEST_F(Classify, GlobMatchIsNeverAnOption) {
  const std::string dir = fx_->folder + "/tricky";
  fs::create_directories(dir);
  testsupport::writeText(dir + "/-oCLAUDE.md", "z\n");
  testsupport::writeText(dir + "/b.txt", "y\n");
  const auto env = runEnv(fx_->home);

  for (const std::string line : {"sort *", "cat *", "head -n1 *"}) {
    SCOPED_TRACE(line);
    grantCtx ctx = fx_->ctx();
    ExecStart req = lineRecord(line);
    req.Cwd = dir;
    ASSERT_EQ(classify(ctx, req).reason, "");
    const Ran r = runProgram(req.Args, req.Cwd, env);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(fs::exists(dir + "/CLAUDE.md"));
    EXPECT_NE(r.out.find("z"), std::string::npos) << "the file was read as an operand: " << r;
  }
  // The same line without the rewrite writes the file.
  runProgram({"/bin/sh", "-c", "sort *"}, dir, env);
  EXPECT_TRUE(fs::exists(dir + "/CLAUDE.md"));
}

// Glob words are judged by their matches, and by the word itself when nothing matches
// (the shell then passes it as it stands); quoted words are judged as they stand.
TEST_F(Classify, GlobsAndLiteralWords) {
  const std::string links = fx_->folder + "/links";
  auto reason = [&](const std::string& line, const std::string& cwd) {
    grantCtx ctx = fx_->ctx();
    ExecStart req = lineRecord(line);
    req.Cwd = cwd;
    return classify(ctx, req).reason;
  };
  // "x[ab]" matches no file, so the shell hands cat the name "./x[ab]": a link out.
  EXPECT_EQ(reason("cat x[ab]", links), "outside_folder");
  EXPECT_EQ(reason("cat 'x[ab]'", links), "outside_folder");
  EXPECT_EQ(reason("cat 'x*'", links), "");  // the name "x*" itself, which is missing
  EXPECT_EQ(reason("cat *", links), "outside_folder");
  EXPECT_EQ(reason("cat nothing*", fx_->folder), "");

  // A file named "*" matches its own pattern: judged once, as a name.
  testsupport::writeText(fx_->folder + "/src/*", "star\n");
  EXPECT_EQ(reason("cat *", fx_->folder + "/src"), "");

  // Over 1000 matches are "delete_many" even for reading.
  const std::string many = fx_->folder + "/many";
  fs::create_directories(many);
  for (int i = 0; i < 1001; ++i) testsupport::writeText(many + "/f" + std::to_string(i), "");
  EXPECT_EQ(reason("cat f*", many), "delete_many");
  fs::remove(many + "/f0");
  EXPECT_EQ(reason("cat f*", many), "");
}

TEST_F(Classify, RecognisedScripts) {
  auto script = [](std::string_view text, std::string_view name,
                   std::vector<std::string> args) {
    ExecStart r;
    r.Flags = kExecFlagArgv | kExecFlagStdin;
    r.Args = {"/bin/sh", "-c", std::string(text), std::string(name)};
    r.Args.insert(r.Args.end(), args.begin(), args.end());
    return r;
  };
  const std::string sum(64, 'a');
  fs::create_symlink("../proj/notes.txt", fx_->home + "/outside/ln");
  struct C {
    std::string name;
    ExecStart req;
    std::string mode;
    grantVerdict want;
  };
  const std::string& f = fx_->folder;
  const std::vector<C> cases = {
      {"shot", script(kGrantShotScript, kGrantShotName, {"800"}), "normal",
       {"shot", "screenshot", "screenshot"}},
      {"shot trusted", script(kGrantShotScript, kGrantShotName, {"800"}), "trust",
       {"shot", "screenshot", ""}},
      {"download", script(kGrantDownloadScript, kGrantCpName, {"proj/notes.txt", "100"}),
       "normal", {"read", f + "/notes.txt", ""}},
      {"download key", script(kGrantDownloadScript, kGrantCpName, {".ssh/id_rsa", "100"}),
       "normal", {"read", fx_->home + "/.ssh/id_rsa", "secret"}},
      {"download outside", script(kGrantDownloadScript, kGrantCpName, {"outside/secret.txt", "9"}),
       "normal", {"read", fx_->home + "/outside/secret.txt", "outside_folder"}},
      {"download ..", script(kGrantDownloadScript, kGrantCpName, {"proj/../x", "9"}), "normal",
       {"read", "proj/../x", "unreadable"}},
      {"upload into folder",
       script(kGrantUploadScript, kGrantCpName, {"proj", "new.bin", "", "3", sum}), "normal",
       {"write", f + "/new.bin", ""}},
      {"upload to file",
       script(kGrantUploadScript, kGrantCpName, {f + "/src/x.c", "x.c", "1", "3", sum}),
       "normal", {"write", f + "/src/x.c", ""}},
      {"upload name ..",
       script(kGrantUploadScript, kGrantCpName, {"proj", "..", "", "3", sum}), "normal",
       {"write", "proj", "unreadable"}},
      {"upload name with /",
       script(kGrantUploadScript, kGrantCpName, {"proj", "a/b", "", "3", sum}), "normal",
       {"write", "proj", "unreadable"}},
      {"upload name with \\",
       script(kGrantUploadScript, kGrantCpName, {"proj", "a\\b", "", "3", sum}), "normal",
       {"write", "proj", "unreadable"}},
      {"upload into .git",
       script(kGrantUploadScript, kGrantCpName, {"proj/.git", "config", "1", "3", sum}),
       "normal", {"write", f + "/.git/config", "agent_config"}},
      {"upload home dot file",
       script(kGrantUploadScript, kGrantCpName, {".", ".zshrc", "1", "3", sum}), "trust",
       {"write", fx_->home + "/.zshrc", "tamper"}},
      // The link outside points into the folder, but the rename replaces the link.
      {"upload onto a link",
       script(kGrantUploadScript, kGrantCpName, {"outside/ln", "", "1", "3", sum}), "normal",
       {"write", f + "/notes.txt", "outside_folder"}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    grantCtx ctx = fx_->ctx(c.mode);
    ExecStart req = c.req;
    EXPECT_EQ(classify(ctx, req), c.want);
    EXPECT_EQ(req, c.req) << "a script runs as sent";
    EXPECT_EQ(ctx.cwd, fx_->home);
  }

  // Anything but the exact record is an ordinary command, which these are not.
  struct Other {
    std::string name;
    std::function<void(ExecStart&)> edit;
    std::string want;
  };
  const std::vector<Other> others = {
      {"with a working directory", [this](ExecStart& r) { r.Cwd = fx_->folder; }, "program_outside_folder"},
      {"one byte more", [](ExecStart& r) { r.Args[2] += " "; }, "program_outside_folder"},
      {"other name", [](ExecStart& r) { r.Args[3] = "cp"; }, "program_outside_folder"},
      {"too few arguments", [](ExecStart& r) { r.Args.resize(4); }, "program_outside_folder"},
      {"not argv", [](ExecStart& r) { r.Flags = 0; }, "unreadable"},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    grantCtx ctx = fx_->ctx();
    ExecStart req = script(kGrantDownloadScript, kGrantCpName, {"proj/notes.txt", "100"});
    o.edit(req);
    EXPECT_EQ(classify(ctx, req).reason, o.want);
  }
}

TEST(PathArg, QuotedGlobCharactersAreLiteral) {
  testsupport::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/f");
  fs::create_symlink("/etc/passwd", root + "/f/a[1]");
  grantCtx ctx;
  ctx.home = root;
  ctx.folder = root + "/f";
  ctx.mode = "normal";
  ctx.cwd = ctx.folder;
  EXPECT_EQ(pathArg(ctx, "a[1]", false, false), "outside_folder");
  EXPECT_EQ(pathArg(ctx, "a[1]", false, true), "outside_folder");
  EXPECT_EQ(pathArg(ctx, "b*", false, true), "");
  EXPECT_EQ(pathArg(ctx, "../x", false, false), "unreadable");
}

TEST(RunnerOpts, Table) {
  struct C {
    std::string runner;
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<C> cases = {
      {"make", {"-j4", "-k", "all"}, ""},
      {"make", {"-j", "4"}, ""},
      {"make", {"-j=4"}, ""},
      {"make", {"-C", "x"}, "code"},
      {"make", {"--", "-C"}, ""},
      {"make", {"-"}, ""},
      {"go", {"-run", "-v"}, ""},  // -v is the value of -run
      {"go", {"-run=TestA", "-v"}, ""},
      {"go", {"-v=1"}, "code"},
      {"go", {"-runTest"}, ""},
      {"go", {"-exec", "x"}, "code"},
      {"cargo", {"-pfoo", "--package", "foo"}, ""},
      {"cargo", {"--packagefoo"}, "code"},
      {"cargo", {"--features=a,b", "--target-dir=x"}, "code"},
      {"npm", {"--silent", "--registry=x"}, "code"},
      {"pytest", {"-k", "-x", "--maxfail=1", "--tb", "no"}, ""},
      {"pytest", {"-p", "plugin"}, "code"},
      {"yarn", {"--frozen-lockfile"}, ""},
      {"pnpm", {"--no-audit"}, "code"},
  };
  for (const C& c : cases)
    EXPECT_EQ(runnerOpts(c.runner, c.words), c.want) << c.runner << " " << c.words.front();
}

TEST(GrantEnvRisky, Names) {
  for (std::string_view n : {"LANG", "LC_ALL", "LC_CTYPE", "TERM", "NO_COLOR", "CI", "TZ",
                             "RUST_LOG", "GOFLAGS", "PYTHONDONTWRITEBYTECODE"})
    EXPECT_EQ(grantEnvRisky(n), "") << n;
  for (std::string_view n : {"PATH", "LD_PRELOAD", "HOME", "LC_", "LC_1", "lang", "LANGX",
                             "GIT_DIR", "NODE_OPTIONS", "PYTHONPATH", "BASH_ENV", "ENV", ""})
    EXPECT_EQ(grantEnvRisky(n), "env") << n;
}

TEST(ExecShownCommand, QuotesArgumentsThatNeedIt) {
  ExecStart s;
  s.Args = {"ls -la 'x'"};
  EXPECT_EQ(execShownCommand(s), "ls -la 'x'");
  s.Args.clear();
  EXPECT_EQ(execShownCommand(s), "");
  s.Flags = kExecFlagArgv;
  s.Args = {"git", "commit", "-m", "it's done", "", "a=b/c:d@e%f+g,h-i_j.k"};
  EXPECT_EQ(execShownCommand(s), "git commit -m 'it'\\''s done' '' a=b/c:d@e%f+g,h-i_j.k");
}

}  // namespace
}  // namespace mossgate::termhost
