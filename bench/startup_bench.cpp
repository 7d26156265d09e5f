// Start-up cost of `mossgate-host version` beside `/bin/true`, both started with
// posix_spawn and waited for in the same run. Coding agents run the program on every
// tool call, so its start must stay close to that of a process that does nothing.
//
// The program is found next to this benchmark in the build tree
// (../cmd/mossgate-host/mossgate-host), or at $MOSSGATE_HOST_BIN.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

std::string hostBinary() {
  if (const char* p = std::getenv("MOSSGATE_HOST_BIN"); p && *p) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path().parent_path() / "cmd" / "mossgate-host" / "mossgate-host").string();
}

// Runs argv with standard output and error sent to /dev/null; false on any failure.
bool spawnAndWait(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void runSpawns(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!spawnAndWait(argv)) {
      state.SkipWithError(("cannot run " + argv[0]).c_str());
      return;
    }
  }
}

void BM_TrueStart(benchmark::State& state) { runSpawns(state, {"/bin/true"}); }
void BM_HostVersionStart(benchmark::State& state) {
  runSpawns(state, {hostBinary(), "version"});
}
BENCHMARK(BM_TrueStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HostVersionStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  mossgate::benchsupport::SummaryReporter reporter;
  if (!mossgate::benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double t = reporter.ns("BM_TrueStart") / 1e6, h = reporter.ns("BM_HostVersionStart") / 1e6;
  if (t > 0 && h > 0) {
    std::printf("/bin/true: %.3f ms   mossgate-host version: %.3f ms   ratio: %.2f\n", t, h, h / t);
    // What the program adds to a process that does nothing: loading its libraries,
    // relocations and its own start. The goal is under 5 ms.
    std::printf("added by mossgate-host: %.3f ms (goal: under 5 ms)\n", h - t);
  }
  return 0;
}
