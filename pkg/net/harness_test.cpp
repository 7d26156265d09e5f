// The Node peers that the transport and host tests run against.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "test/support/harness.h"
#include "test/support/tempdir.h"

extern char** environ;

namespace mossgate::net {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(HarnessTest, NodeSelfTestsPass) {
  testsupport::TempDir dir;
  const std::string log = (dir / "node-test.log").string();
  const std::string selftest = (testsupport::harnessDir() / "selftest").string();
  std::vector<std::string> argv{"node", "--test", selftest + "/frames.test.js", selftest + "/fakes.test.js",
                                selftest + "/controller.test.js", selftest + "/fake_model.test.js"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "node", &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream f(log);
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

TEST(HarnessTest, AnswersCommandsAndExitsWhenItsInputCloses) {
  testsupport::HarnessOptions o;
  o.fakes = {"relay", "ky", "issuer", "echo"};
  auto h = testsupport::Harness::start(o);
  ASSERT_TRUE(h) << h.error();
  for (const char* fake : {"relay", "ky", "issuer", "echo"}) EXPECT_GT((*h)->port(fake), 0) << fake;
  EXPECT_EQ((*h)->url("relay").rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_EQ((*h)->url("ky").rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ((*h)->owner().size(), 42u);
  EXPECT_EQ((*h)->ticketPublicKey().size(), 44u);

  auto hosts = (*h)->command(base::Json{{"cmd", "relay.hosts"}});
  ASSERT_TRUE(hosts) << hosts.error();
  EXPECT_EQ(*hosts, base::Json::array());
  auto unknown = (*h)->command(base::Json{{"cmd", "no.such"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown command"), std::string::npos) << unknown.error();

  const pid_t pid = (*h)->pid();
  ASSERT_TRUE(alive(pid));
  EXPECT_TRUE((*h)->stop()) << "the harness had to be killed";
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE((*h)->command(base::Json{{"cmd", "relay.hosts"}}));
}

TEST(HarnessTest, RefusesBadOptions) {
  testsupport::HarnessOptions o;
  o.fakes = {"echo"};
  o.ticketSeed = "abcd";  // not 32 bytes
  auto h = testsupport::Harness::start(o);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().find("exited"), std::string::npos) << h.error();
}

}  // namespace
}  // namespace mossgate::net
