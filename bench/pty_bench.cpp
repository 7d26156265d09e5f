// Shell start and kill times, and the cost of one process-table read against `ps`.
//
// Expectations: a shell that dies on SIGHUP is killed within a few 20 ms polls; a
// session with a background job that ignores SIGHUP takes the full ~500 ms of polling
// before SIGKILL; reading the table in-process is many times cheaper than running ps.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pkg/termhost/pty/shell_unix.h"
#include "platform/proctable.h"

namespace {

using namespace mossgate;
using Clock = std::chrono::steady_clock;

termhost::ProcessPtr startDash() {
  ::setenv("SHELL", "/bin/dash", 1);
  auto p = termhost::PTYSpawner({})("bench", 0, 80, 24);
  return p ? *p : nullptr;
}

// Reads until the shell has printed something (it is up).
void awaitOutput(termhost::Process& p) {
  std::uint8_t buf[512];
  (void)p.Read(buf);
}

void BM_SpawnKillWait(benchmark::State& state) {
  for (auto _ : state) {
    auto p = startDash();
    if (!p) {
      state.SkipWithError("spawn failed");
      return;
    }
    awaitOutput(*p);
    p->Kill();
    benchmark::DoNotOptimize(p->Wait());
    (void)p->Close();
  }
}
BENCHMARK(BM_SpawnKillWait)->Unit(benchmark::kMillisecond)->UseRealTime();

// Kill of a session whose shell dies on SIGHUP (polling ends at the first empty look).
void BM_KillQuickExit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto p = startDash();
    if (!p) {
      state.SkipWithError("spawn failed");
      return;
    }
    awaitOutput(*p);
    state.ResumeTiming();
    p->Kill();
    state.PauseTiming();
    p->Wait();
    (void)p->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KillQuickExit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Kill of a session with a background job that ignores SIGHUP (full polling, then KILL).
void BM_KillHangupIgnoringJob(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto p = startDash();
    if (!p) {
      state.SkipWithError("spawn failed");
      return;
    }
    awaitOutput(*p);
    // The marker is split so that the terminal's echo of the command never matches it.
    std::string cmd = "sh -c 'trap \"\" HUP; echo \"sta\"\"rted\"; exec sleep 100' &\n";
    (void)p->Write(base::asBytes(cmd));
    std::string out;
    std::uint8_t buf[512];
    while (out.find("started\r\n") == std::string::npos) {
      auto n = p->Read(buf);
      if (!n) break;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    ::usleep(20000);  // let the job install its handler and exec
    state.ResumeTiming();
    p->Kill();
    state.PauseTiming();
    p->Wait();
    (void)p->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KillHangupIgnoringJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ProcTableRead(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto t = platform::readProcTable();
    n = t ? t->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ProcTableRead)->Unit(benchmark::kMicrosecond);

// The peer a user would pick: ps listing the same fields.
void BM_PsTableRead(benchmark::State& state) {
  for (auto _ : state) {
    FILE* f = ::popen("ps -e -o pid=,ppid=,pgid=,sid=,lstart=,comm=", "re");
    if (!f) {
      state.SkipWithError("ps unavailable");
      return;
    }
    char buf[4096];
    std::size_t bytes = 0;
    while (std::size_t r = std::fread(buf, 1, sizeof buf, f)) bytes += r;
    ::pclose(f);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PsTableRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
