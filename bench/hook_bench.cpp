// Round trip of one hook event that the agent does not wait on: `mossgate-host hook`
// started with a PostToolUse payload on its standard input, reporting to an attention
// socket that answers at once, timed from process start to exit. Beside it, in the same
// run, the cheapest possible hook (`/bin/true`, which reports nothing) and the same
// report written in Node (read the payload, connect, send one line, read the reply).
//
// The program is found next to this benchmark in the build tree
// (../cmd/mossgate-host/mossgate-host), or at $MOSSGATE_HOST_BIN. Runs: $MG_HOOK_RUNS
// (default 300) per hook.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/termhost/attn/hookcmd_test_daemon.h"
#include "test/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using mossgate::termhost::testing::FakeDaemon;

std::string hostBinary() {
  if (const char* p = std::getenv("MOSSGATE_HOST_BIN"); p && *p) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path().parent_path() / "cmd" / "mossgate-host" / "mossgate-host").string();
}

const std::string kPayload =
    R"({"session_id":"5d1c","transcript_path":"/home/me/.claude/projects/x.jsonl",)"
    R"("cwd":"/home/me/proj","hook_event_name":"PostToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"npm test","description":"Run the tests"},)"
    R"("tool_response":{"stdout":"ok 12 tests","stderr":"","interrupted":false}})";

// Node's version of the hook: the same steps, the event built from the payload.
const std::string kNodeHook = R"JS(
const net = require('net');
let buf = '';
process.stdin.on('data', d => { buf += d; });
process.stdin.on('end', () => {
  const p = JSON.parse(buf);
  const ev = {v: 1, session: process.env.MOSSGATE_TERM_SESSION,
              token: process.env.MOSSGATE_ATTN_TOKEN, agent: 'claude',
              event: p.hook_event_name, tool: p.tool_name};
  const c = net.createConnection(process.env.MOSSGATE_ATTN_SOCK, () => {
    c.write(JSON.stringify(ev) + '\n');
  });
  c.on('data', () => { c.destroy(); });
  c.on('error', () => {});
});
)JS";

// Runs argv with the payload on standard input and its outputs on /dev/null; the time
// from start to exit in milliseconds, or a negative number when it failed.
double runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  (void)::write(in[1], kPayload.data(), kPayload.size());
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  int runs = 300;
  if (const char* r = std::getenv("MG_HOOK_RUNS"); r && std::atoi(r) > 0) runs = std::atoi(r);
  mossgate::testsupport::TempDir tmp;
  const std::string sock = (tmp / "attn.sock").string();
  std::atomic<std::size_t> received{0};
  FakeDaemon daemon(sock, [&](int fd, mossgate::termhost::AttnLineReader&) {
    received++;
    mossgate::termhost::testing::sendText(fd, "{\"ok\":true}\n");
  });
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + tmp.str(),
                                  "MOSSGATE_ATTN_SOCK=" + sock,
                                  "MOSSGATE_ATTN_TOKEN=0123456789abcdef",
                                  "MOSSGATE_TERM_SESSION=main"};

  struct Peer {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> ms;
    int failed = 0;
  };
  std::vector<Peer> peers = {
      {"mossgate-host hook", {hostBinary(), "hook", "--agent", "claude"}, {}, 0},
      {"/bin/true", {"/bin/true"}, {}, 0},
  };
  if (::access("/usr/bin/node", X_OK) == 0)
    peers.push_back({"node hook", {"/usr/bin/node", "-e", kNodeHook}, {}, 0});
  else
    std::printf("node not found: its hook is left out\n");

  // Interleaved, so that load changes on the machine touch every peer alike.
  for (int i = 0; i < runs; i++) {
    for (auto& p : peers) {
      double ms = runOnce(p.argv, env);
      if (ms < 0) p.failed++;
      else p.ms.push_back(ms);
    }
  }
  std::printf("hook round trip, %d runs each (process start to exit):\n", runs);
  double base50 = 0;
  for (const auto& p : peers) {
    const double p50 = mossgate::benchsupport::pct(p.ms, 0.5);
    const double p99 = mossgate::benchsupport::pct(p.ms, 0.99);
    if (p.name == "/bin/true") base50 = p50;
    std::printf("  %-20s p50 %7.3f ms   p99 %7.3f ms   failed %d\n", p.name.c_str(), p50, p99,
                p.failed);
  }
  const double host50 = mossgate::benchsupport::pct(peers[0].ms, 0.5);
  if (base50 > 0)
    std::printf("mossgate-host hook p50 is %.2fx /bin/true's; events received: %zu\n",
                host50 / base50, received.load());
  return 0;
}
