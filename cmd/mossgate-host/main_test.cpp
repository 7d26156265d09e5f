// The program as its callers see it: the built binary run with real arguments, pipes and
// environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "cmd/mossgate-host/commands.h"
#include "cmd/mossgate-host/common.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

struct Result {
  int exit = -1;  // exit status, or -1 when killed or not started
  std::string out, err;
  bool inputRefused = false;  // the child closed its input before taking it all
};

// Runs the binary with args, feeding input on standard input, and collects both outputs.
// Kills the child after 30 seconds, far beyond anything these commands need.
Result runHost(const std::vector<std::string>& args, const std::string& input = "") {
  Result res;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv = {MG_HOST_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, MG_HOST_BINARY, &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return res;
  }
  // Writing to a child that has gone must fail with EPIPE, not end the test program.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);

  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) ::close(inFd), inFd = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                     {errOpen ? err[0] : -1, POLLIN, 0},
                     {inFd, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      else (i == 0 ? outOpen : errOpen) = false;
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) res.inputRefused = true;
      if (n < 0 || written == input.size()) ::close(inFd), inFd = -1;
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  if (WIFEXITED(status)) res.exit = WEXITSTATUS(status);
  return res;
}

std::string usageText() { return std::string(kUsageLine) + "\n"; }
std::string version() { return std::string(build::kVersion) + "\n"; }
std::string refusal() { return "mossgate-host: " + std::string(kRootRefusal) + "\n"; }

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(Entry, CommandWordDispatch) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", usageText()},
      {{"foo"}, 2, "", usageText()},
      {{""}, 2, "", usageText()},
      {{"-version"}, 2, "", usageText()},
      {{"Version"}, 2, "", usageText()},
      {{"help"}, 2, "", usageText()},
      {{"-h"}, 2, "", usageText()},
      {{"--", "version"}, 2, "", usageText()},
      {{"version"}, 0, version(), ""},
      {{"--version"}, 0, version(), ""},
      {{"version", "--json"}, 0, version(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    auto r = runHost(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(build::kVersion, "0.3.45");
}

TEST(Entry, UsageLineNamesTheListedWords) {
  std::string_view words = kUsageLine;
  ASSERT_TRUE(words.starts_with("usage: mossgate-host "));
  ASSERT_TRUE(words.ends_with(" [flags]"));
  words.remove_prefix(std::string_view("usage: mossgate-host ").size());
  words.remove_suffix(std::string_view(" [flags]").size());
  std::set<std::string> listed;
  std::stringstream ss{std::string(words)};
  for (std::string w; std::getline(ss, w, '|');) EXPECT_TRUE(listed.insert(w).second) << w;

  std::set<std::string> inTable, inUsage;
  for (const auto& c : commandTable()) {
    EXPECT_TRUE(inTable.insert(std::string(c.word)).second) << "twice: " << c.word;
    EXPECT_EQ(findCommand(c.word), &c);
    if (c.inUsage) inUsage.insert(std::string(c.word));
  }
  EXPECT_EQ(listed, inUsage);
  for (const char* hidden : {"term-keeper", "install-user", "agent-run", "system", "migrate-pin",
                             "pin-info", "--version"}) {
    EXPECT_TRUE(inTable.count(hidden)) << hidden;
    EXPECT_FALSE(listed.count(hidden)) << hidden;
  }
  EXPECT_EQ(inTable.size(), 31u);
}

TEST(Entry, FlagErrorsAndHelp) {
  const std::string statusListing =
      "Usage of status:\n"
      "  -allow-root\n"
      "    \tallow running as root (not recommended)\n"
      "  -dir string\n"
      "    \tconfig directory (default ~/.config/mossgate-host)\n"
      "  -json\n"
      "    \tone JSON line\n";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string errStart;
  };
  const std::vector<Case> cases = {
      {{"status", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + statusListing},
      {{"status", "-json=maybe"}, 2,
       "invalid boolean value \"maybe\" for -json: parse error\n" + statusListing},
      {{"status", "--dir"}, 2, "flag needs an argument: -dir\n" + statusListing},
      {{"enable", "---cli"}, 2, "bad flag syntax: ---cli\nUsage of enable:\n"},
      {{"disable", "-x", "--allow-root"}, 2, "flag provided but not defined: -x\nUsage of disable:\n"},
      {{"term-keeper", "-json"}, 1, "mossgate-host: flag provided but not defined: -json\n"},
      {{"status", "-h"}, 0, statusListing},
      {{"status", "--help"}, 0, statusListing},
      {{"term-keeper", "-help"}, 0, "Usage of term-keeper:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    auto r = runHost(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
  }
  // The full listing of a flag set with a switch of its own.
  auto r = runHost({"enable", "-h"});
  EXPECT_EQ(r.err,
            "Usage of enable:\n"
            "  -allow-root\n"
            "    \tallow running as root (not recommended)\n"
            "  -cli\n"
            "    \tthe \"Allow command-line / AI-agent keys\" switch instead of the terminal "
            "itself\n"
            "  -dir string\n"
            "    \tconfig directory (default ~/.config/mossgate-host)\n");
}

// Every registered word answers, and none crashes, whatever follows it.
TEST(Entry, CommandsNotInThisBuildAnswerClearly) {
  if (isRoot()) GTEST_SKIP() << "runs as a normal user";
  testsupport::TempDir tmp;
  // The words whose front ends this program does not have yet (a finished command leaves
  // the list and gets tests of its own).
  const std::vector<std::string> notBuilt = {"seats", "seat", "mac", "screen"};
  for (const auto& word : notBuilt) {
    ASSERT_NE(findCommand(word), nullptr) << word;
    for (const auto& rest : std::vector<std::vector<std::string>>{
             {}, {"--dir", tmp.str(), "status"}, {"--", "-x"}}) {
      std::vector<std::string> args = {word};
      args.insert(args.end(), rest.begin(), rest.end());
      SCOPED_TRACE(show(args));
      auto r = runHost(args);
      if (r.exit == 2) {  // a flag set that rejects these words
        EXPECT_NE(r.err.find("Usage of " + word + ":"), std::string::npos) << r.err;
        continue;
      }
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "mossgate-host: " + word + ": not available in this build\n");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Entry, HookNeverFailsTheAgent) {
  // A payload larger than a pipe holds: the hook takes all of it, says nothing, exits 0.
  std::string payload = "{\"hook_event_name\":\"PreToolUse\",\"pad\":\"" +
                        std::string(300000, 'x') + "\"}";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"hook", "--agent", "claude", "--event", "PreToolUse"},
           {"hook", "--bogus-flag", "-wait", "nonsense"},
           {"hook"}}) {
    SCOPED_TRACE(show(args));
    auto r = runHost(args, payload);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.inputRefused);
  }
  auto quiet = runHost({"hook", "--no-stdin"});
  EXPECT_EQ(quiet.exit, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
}

// Run by the test script as root: the owner's commands refuse root before touching any
// file, unless --allow-root is given.
TEST(Entry, RootRefusalAsRoot) {
  if (!isRoot()) GTEST_SKIP() << "needs an effective user id of 0";
  testsupport::TempDir tmp;
  const std::string dir = (tmp.path() / "state").string();
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"status"}, true},
      {{"status", "--dir", dir}, true},
      {{"status", "--allow-root"}, false},
      {{"status", "-allow-root=true", "--dir", dir}, false},
      {{"status", "--allow-root=false"}, true},
      {{"enable", "--dir", dir, "--cli"}, true},
      {{"disable", "--allow-root"}, false},
      {{"term-keeper", "--dir", dir}, true},
      {{"run", "--dir", dir}, true},
      {{"keeper", "status", "--json"}, true},
      {{"keeper", "status", "--allow-root", "--json"}, false},
      {{"attn", "status", "--json"}, true},
      {{"cli", "list"}, true},
      {{"pair"}, true},  // with --json the refusal is an installer line: cmd_pair_test
      {{"configure"}, true},
      {{"devices", "list"}, true},
      {{"screen", "status"}, true},
      {{"mac", "status"}, true},
      {{"code", "status", "--json"}, true},
      {{"code", "prompt", "maybe"}, false},  // the root-owned switch: meant for root
      {{"status", "--", "--allow-root"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    auto r = runHost(c.args);
    if (c.refused) {
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refusal());
    } else {
      EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir));

  // Commands that are not the owner's terminal do not refuse root.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"ai", "status"}, {"share", "status"}, {"system"}, {"seats", "list"}}) {
    SCOPED_TRACE(show(args));
    auto r = runHost(args);
    EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
  }

  auto step = runHost({"install-user", "--dir", dir});
  EXPECT_EQ(step.exit, 1);
  EXPECT_NE(step.out.find("\"error\":\"install_failed\",\"message\":\"the user step must not run "
                          "as root\"}"),
            std::string::npos)
      << step.out;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace mossgate::cmd
