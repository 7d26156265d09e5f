// Start of the MCP server: `mossgate-host mcp` started with pipes, timed from process
// start to the whole "initialize" reply line, then its input closed and its exit waited
// for. Beside it, in the same run: `cat` echoing the request (the floor of any process
// that answers one line) and a Node server built with the official MCP SDK from
// test/harness (the same one tool, when the harness has the SDK). Target: under 20 ms.
//
// The program is found next to this benchmark in the build tree, or at
// $MOSSGATE_HOST_BIN. Runs: $MG_MCP_RUNS (default 200) per peer.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "test/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bs = mossgate::benchsupport;

std::filesystem::path buildRoot() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path().parent_path();
}

std::string hostBinary() {
  if (const char* p = std::getenv("MOSSGATE_HOST_BIN"); p && *p) return p;
  return (buildRoot() / "cmd" / "mossgate-host" / "mossgate-host").string();
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

const std::string kNodeServer = R"JS(
const { McpServer } = await import(process.env.SDK + '/dist/esm/server/mcp.js');
const { StdioServerTransport } = await import(process.env.SDK + '/dist/esm/server/stdio.js');
const { z } = await import(process.env.ZOD);
const server = new McpServer({ name: 'peer', version: '1.0.0' });
server.registerTool('request_human', { description: 'ask', inputSchema: { reason: z.enum(['captcha', '2fa', 'sso', 'login', 'other']) } },
  async () => ({ content: [{ type: 'text', text: '{"result":"done"}' }] }));
await server.connect(new StdioServerTransport());
)JS";

// Start to the end of the first reply line in milliseconds; negative when it failed.
double runOnce(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  bs::Child c = bs::spawn(argv, true);
  if (c.pid < 0) return -1;
  double ms = -1;
  if (::write(c.in, kInit.data(), kInit.size()) == static_cast<ssize_t>(kInit.size())) {
    std::string got;
    char buf[4096];
    while (got.find('\n') == std::string::npos) {
      pollfd p{c.out, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.find('\n') != std::string::npos)
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  ::close(c.in);
  c.in = -1;
  int status = 0;
  ::close(c.out);
  c.out = -1;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ms;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  int runs = 200;
  if (const char* r = std::getenv("MG_MCP_RUNS"); r && std::atoi(r) > 0) runs = std::atoi(r);
  mossgate::testsupport::TempDir tmp;
  struct Peer {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> ms;
    int failed = 0;
  };
  std::vector<Peer> peers = {
      {"mossgate-host mcp", {hostBinary(), "mcp", "--dir", tmp.str()}, {}, 0},
      {"cat", {"cat"}, {}, 0},
  };
  const auto harness = buildRoot().parent_path().parent_path() / "test" / "harness" / "node_modules";
  const auto sdk = harness / "@modelcontextprotocol" / "sdk";
  const auto zod = harness / "zod" / "index.js";
  if (::access("/usr/bin/node", X_OK) == 0 && std::filesystem::exists(sdk) && std::filesystem::exists(zod)) {
    ::setenv("SDK", sdk.c_str(), 1);
    ::setenv("ZOD", zod.c_str(), 1);
    peers.push_back({"node MCP SDK server", {"/usr/bin/node", "--input-type=module", "-e", kNodeServer}, {}, 0});
  } else {
    std::printf("node or the MCP SDK in test/harness not found: its server is left out\n");
  }
  for (int i = 0; i < runs; i++) {
    for (auto& p : peers) {
      double ms = runOnce(p.argv);
      if (ms < 0) p.failed++;
      else p.ms.push_back(ms);
    }
  }
  std::printf("MCP server start to initialize reply, %d runs each:\n", runs);
  for (const auto& p : peers)
    std::printf("  %-22s p50 %7.3f ms   p99 %7.3f ms   failed %d\n", p.name.c_str(), bs::pct(p.ms, 0.5),
                bs::pct(p.ms, 0.99), p.failed);
  std::printf("target: mossgate-host mcp p50 under 20 ms\n");
  return 0;
}
