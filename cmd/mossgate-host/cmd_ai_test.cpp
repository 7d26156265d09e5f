// "ai": the built program run with its settings in a temporary state folder and its keys
// in the key ring's file tier (no session bus), keys given on a pipe or typed on a real
// pseudo-terminal; the flag hoisting in-process.
#include "cmd/mossgate-host/cmd_ai.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "pkg/aicu/providers.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

extern char** environ;

namespace mossgate::cmd {
namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: mossgate-host ai on|off|status | mossgate-host ai key set|clear|status|test [--provider ID] | "
    "mossgate-host ai provider [ID] | mossgate-host ai model ID|default | mossgate-host ai base-url URL|default\n";
constexpr std::string_view kOnLine =
    " (tell the AI to operate this computer from your phone, with your own API key)\n";
constexpr std::string_view kNotSet = "key: not set (mossgate-host ai key set, then paste the key and press Enter)\n";
constexpr std::string_view kBadShape =
    "mossgate-host: that does not look like an API key (20..400 printable characters, no spaces)\n";

TEST(CmdAIFlags, Hoisting) {
  using V = std::vector<std::string>;
  struct Case {
    V in, out;
    std::string provider;
    bool ok;
  } cases[] = {
      {{"key", "set", "--provider", "openai"}, {"key", "set"}, "openai", true},
      {{"--provider=gemini", "status", "-provider", "xai"}, {"status"}, "xai", true},
      {{"-provider=", "status"}, {"status"}, "", true},
      {{"status", "--provider"}, {"status"}, "", false},
  };
  for (const Case& c : cases) {
    auto [rest, prov, ok] = hoistProviderFlag(c.in);
    EXPECT_EQ(ok, c.ok) << c.in[0];
    if (!c.ok) continue;
    EXPECT_EQ(rest, c.out) << c.in[0];
    EXPECT_EQ(prov, c.provider) << c.in[0];
  }
  struct DirCase {
    V in, out;
  } dirs[] = {
      {{"key", "set", "--dir", "/d"}, {"--dir", "/d", "key", "set"}},
      {{"status", "-dir=/a", "x", "--dir", "/b"}, {"-dir=/a", "--dir", "/b", "status", "x"}},
      {{"status", "--", "--dir", "/c"}, {"status", "--", "--dir", "/c"}},
      {{"status", "--dir"}, {"--dir", "status"}},
  };
  for (const DirCase& c : dirs) EXPECT_EQ(hoistDirFlag(c.in), c.out) << c.in[0];
}

class CmdAI : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    std::vector<std::string> e = {
        "HOME=" + tmp_.str(),
        "XDG_CONFIG_HOME=" + tmp_.str() + "/config",
        "XDG_DATA_HOME=" + tmp_.str() + "/data",
        "MOSSGATE_HOST_DIR=" + state(),
        // No session bus: keys go to the key ring's file tier below the data folder.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp_.str() + "/no-bus",
        "LANG=C",
    };
    if (const char* p = std::getenv("PATH")) e.push_back(std::string("PATH=") + p);
    return e;
  }
  std::string state() const { return tmp_.str() + "/state"; }
  platform::RunResult ai(std::vector<std::string> words, std::string input = "") {
    platform::RunRequest req;
    req.argv = {std::string(MG_HOST_BINARY), "ai"};
    req.argv.insert(req.argv.end(), words.begin(), words.end());
    req.env = env();
    req.input = std::move(input);
    req.combined = false;
    req.limit = 60s;
    return platform::Run(req);
  }
  void writeAI(std::string_view text) { writeText(std::filesystem::path(state()) / "ai.json", std::string(text) + "\n"); }
  std::string aiFile() const { return readText(std::filesystem::path(state()) / "ai.json"); }

  TempDir tmp_;
};

std::string row(std::string_view id, std::string_view what) {
  const aicu::Provider p = *aicu::ProviderByID(id);
  return std::string(what == "model" ? p.Model : what == "name" ? p.Name : p.BaseURL);
}

TEST_F(CmdAI, Table) {
  const std::string anthModel = row("anthropic", "model"), anthBase = row("anthropic", "base");
  const std::string statusOff = "ai: off" + std::string(kOnLine) + "provider: Anthropic (anthropic)\n" +
                                std::string(kNotSet) + "model: " + anthModel + "  effort: medium  endpoint: " +
                                anthBase + "\nto turn it on: mossgate-host ai on\n";
  const std::string key20 = "sk-0123456789abcdefg";
  struct Case {
    std::string name;
    std::string aiJSON;  // empty: no file
    std::vector<std::string> words;
    std::string input;
    int exit;
    std::string out;  // exact output, or "~" + a line it must hold
    std::string err;  // exact, or "~" + a part it must hold
    std::string file;  // "ai.json" afterwards when not empty
  };
  const std::vector<Case> cases = {
      {"status without files", "", {"status"}, "", 0, statusOff, "", ""},
      {"on", "", {"on"}, "", 0,
       "ai: on" + std::string(kOnLine) + "provider: Anthropic (anthropic)\n" + std::string(kNotSet) + "model: " +
           anthModel + "  effort: medium  endpoint: " + anthBase + "\n",
       "", "{\"enabled\":true}\n"},
      {"usage without words", "", {}, "", 2, "", std::string(kUsage), ""},
      {"usage for an unknown word", "", {"dance"}, "", 2, "", std::string(kUsage), ""},
      {"usage for key alone", "", {"key"}, "", 2, "", std::string(kUsage), ""},
      {"usage for an unknown flag", "", {"--bogus", "status"}, "", 2, "",
       "flag provided but not defined: -bogus\n" + std::string(kUsage), ""},
      {"usage for extra words", "", {"on", "now"}, "", 2, "", std::string(kUsage), ""},
      {"usage for a provider flag without value", "", {"status", "--provider"}, "", 2, "", std::string(kUsage), ""},
      {"unknown provider flag", "", {"--provider", "nope", "status"}, "", 1, "",
       "mossgate-host: unknown provider \"nope\" (mossgate-host ai provider lists them)\n", ""},
      {"unknown provider", "", {"provider", "no\tpe"}, "", 1, "",
       "mossgate-host: unknown provider \"no\\tpe\" (mossgate-host ai provider lists them)\n", ""},
      {"empty provider", "", {"provider", ""}, "", 1, "",
       "mossgate-host: unknown provider \"\" (mossgate-host ai provider lists them)\n", ""},
      {"key of another provider", R"({"enabled":true})", {"--provider", "openai", "status"}, "", 0,
       "~key of: openai\n" + std::string(kNotSet), "", ""},
      {"provider change clears model and endpoint",
       R"({"enabled":true,"model":"claude-x","base_url":"https://gw.example.com/v1","effort":"high"})",
       {"provider", "openai"}, "", 0, "~provider: " + row("openai", "name") + " (openai)\n" + std::string(kNotSet), "",
       "{\"enabled\":true,\"provider\":\"openai\",\"effort\":\"high\"}\n"},
      {"the same provider keeps the model", R"({"enabled":true,"model":"claude-x"})", {"provider", "anthropic"}, "", 0,
       "~model: claude-x  effort: medium  endpoint: " + anthBase + "\n", "", "{\"enabled\":true,\"model\":\"claude-x\"}\n"},
      {"model default", R"({"model":"claude-x"})", {"model", "default"}, "", 0, statusOff, "", "{\"enabled\":false}\n"},
      {"model refused", "", {"model", "Claude X"}, "", 1, "", "mossgate-host: not a model id this host passes on\n", ""},
      {"endpoint refused", "", {"base-url", "http://gw.example.com"}, "", 1, "",
       "mossgate-host: not an allowed endpoint: https only (plain http only to a model server on this PC, for the "
       "local providers)\n",
       ""},
      {"loopback http endpoint of a local provider", R"({"provider":"ollama"})",
       {"base-url", "http://127.0.0.1:8080/v1/"}, "", 0,
       "~warning: plain http to a model server on this PC: anything else running on this PC can read or answer it\n",
       "", "{\"enabled\":false,\"provider\":\"ollama\",\"base_url\":\"http://127.0.0.1:8080/v1\"}\n"},
      {"local provider without key", R"({"provider":"ollama"})", {"key", "status"}, "", 0,
       "~key: not set (not needed for a model server on this PC)\n", "", ""},
      {"endpoint default without one", R"({"provider":"compat","base_url":"https://llm.example.com/v1"})",
       {"base-url", "default"}, "", 0, "~  endpoint: (not set: mossgate-host ai base-url https://...)\n", "", ""},
      {"key from a pipe, trimmed", "", {"key", "set"}, " \t" + key20 + " \r\n", 0,
       "~key: set, ends with defg\n", "API key: \n", ""},
      {"19 bytes", "", {"key", "set"}, key20.substr(1) + "\n", 1, "", "API key: \n" + std::string(kBadShape), ""},
      {"401 bytes", "", {"key", "set"}, std::string(401, 'k') + "\n", 1, "", "API key: \n" + std::string(kBadShape), ""},
      {"inner space", "", {"key", "set"}, "sk-0123456789 abcdefg\n", 1, "", "API key: \n" + std::string(kBadShape), ""},
      {"inner tab", "", {"key", "set"}, "sk-0123456789\tabcdefg\n", 1, "", "API key: \n" + std::string(kBadShape), ""},
      {"no key on stdin", "", {"key", "set"}, "", 1, "", "API key: \nmossgate-host: no key on stdin\n", ""},
      {"key test without a key", "", {"--provider", "openai", "key", "test"}, "", 1, "",
       "mossgate-host: no key for openai (mossgate-host ai key set)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(state());
    if (!c.aiJSON.empty()) writeAI(c.aiJSON);
    std::vector<std::string> words = c.words;
    auto r = ai(words, c.input);
    EXPECT_EQ(r.exitCode, c.exit) << r.out << r.errOut;
    if (c.out.starts_with("~"))
      EXPECT_NE(r.out.find(c.out.substr(1)), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
    if (c.err.starts_with("~"))
      EXPECT_NE(r.errOut.find(c.err.substr(1)), std::string::npos) << r.errOut;
    else
      EXPECT_EQ(r.errOut, c.err);
    if (!c.file.empty()) EXPECT_EQ(aiFile(), c.file);
  }
  // A "--dir" after the words names the folder.
  std::filesystem::remove(std::filesystem::path(state()) / "ai.json");
  const std::string other = tmp_.str() + "/other";
  auto r = ai({"on", "--dir", other});
  EXPECT_EQ(r.exitCode, 0) << r.errOut;
  EXPECT_EQ(readText(std::filesystem::path(other) / "ai.json"), "{\"enabled\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(state()) / "ai.json"));
}

TEST_F(CmdAI, KeysPerProviderAndTheList) {
  std::filesystem::create_directories(state());
  // A provider change moves the key line to the new provider's store.
  ASSERT_EQ(ai({"key", "set"}, "sk-ant-0123456789abcdefANTH\n").exitCode, 0);
  auto r = ai({"provider", "openai"});
  ASSERT_EQ(r.exitCode, 0) << r.errOut;
  EXPECT_NE(r.out.find(kNotSet), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("key of:"), std::string::npos) << r.out;
  ASSERT_EQ(ai({"key", "set"}, "sk-proj-0123456789abcdefOPEN\n").exitCode, 0);
  r = ai({"--provider", "anthropic", "key", "status"});
  EXPECT_NE(r.out.find("key of: anthropic\nkey: set, ends with ANTH\n"), std::string::npos) << r.out;
  r = ai({"key", "clear"});
  EXPECT_NE(r.out.find(kNotSet), std::string::npos) << r.out;
  r = ai({"--provider=anthropic", "key", "status"});
  EXPECT_NE(r.out.find("key: set, ends with ANTH\n"), std::string::npos) << r.out;

  // The list: one line per row, the effective provider marked.
  r = ai({"provider"});
  ASSERT_EQ(r.exitCode, 0);
  std::string want;
  for (const aicu::Provider& p : aicu::Providers()) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s%-11s %-26s %s\n", p.ID == "openai" ? "* " : "  ", std::string(p.ID).c_str(),
                  std::string(p.Name).c_str(),
                  p.Model.empty() ? "(name one: mossgate-host ai model ...)" : std::string(p.Model).c_str());
    want += buf;
  }
  EXPECT_EQ(r.out, want);
}

// The key test of a local provider without a key goes on to the call: a model server on
// loopback that refuses every request sees one, without any key header.
TEST_F(CmdAI, KeyTestOfALocalProviderWithoutKey) {
  std::filesystem::create_directories(state());
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string request;
  std::thread server([&] {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 10000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\n{}";
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  });
  writeAI(R"({"provider":"ollama","base_url":"http://127.0.0.1:)" + std::to_string(ntohs(addr.sin_port)) + R"(/v1"})");
  auto r = ai({"key", "test"});
  server.join();
  ::close(ls);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errOut.rfind("mossgate-host: test failed: ", 0), 0u) << r.errOut;
  EXPECT_EQ(request.rfind("POST /v1/chat/completions ", 0), 0u) << request;
  std::string lower = request;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(lower.find("authorization:"), std::string::npos) << request;
}

// A key typed on a terminal: echo is off while it is read and on again afterwards.
TEST_F(CmdAI, KeyFromATerminalWithEchoOff) {
  std::filesystem::create_directories(state());
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int errPipe[2];
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SetFreshSignals(attr);
  std::vector<std::string> args = {std::string(MG_HOST_BINARY), "ai", "key", "set"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = env();
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(errPipe[1]);

  // The prompt comes once echo is off.
  std::string err;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (err.find("API key: ") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{errPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
    }
  }
  ASSERT_NE(err.find("API key: "), std::string::npos) << err;
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  const std::string typed = "sk-typed-0123456789abcdTYPE\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  // Nothing of the key came back on the terminal.
  std::string echoed;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed.find("TYPE"), std::string::npos) << echoed;
  ::close(errPipe[0]);
  ::close(master);
  ::close(slave);
  EXPECT_NE(ai({"key", "status"}).out.find("key: set, ends with TYPE\n"), std::string::npos);
}

}  // namespace
}  // namespace mossgate::cmd
