// The token usage scanner's first pass over a large history: a synthetic home of 5000
// Claude Code and Codex session logs, about 500 MB, laid out and written as the CLIs
// write them (compact JSON lines; tool output, answers and usage records mixed).
//   Ours: one Pass at the default budget (8 MiB, what the monitor reads per minute) and
//   one unbounded (the whole tree at once), each in a child process of its own so that
//   its peak memory is its own.
//   Peers in the same run, over the same files: `ccusage daily --json --offline`
//   (test/harness/node_modules; what a user runs for the same totals) and `jq` summing
//   the same usage fields of every line.
//
// Expectations: the unbounded pass reads about 400 MB/s on one thread (every line that may
// hold usage is decoded whole, so that a broken line is never counted) with a peak memory
// of about 13 MiB (one 64 KiB buffer, at most one 1 MiB line, the keys of the counted
// answers); the default budget's pass takes a few tens of milliseconds. ccusage 20 is a
// native program on several threads: faster in wall time, about as fast in processor
// time, with more than ten times the memory. jq is several times slower.
#include <benchmark/benchmark.h>
#include <date/tz.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "build_config.h"
#include "pkg/agentmon/prices.h"
#include "pkg/agentmon/usage.h"
#include "test/support/tempdir.h"

namespace {

using namespace mossgate;
using namespace mossgate::agentmon;
namespace fs = std::filesystem;

constexpr int kFiles = 5000;
constexpr std::uint64_t kTreeBytes = 500'000'000;

struct Tree {
  testsupport::TempDir dir;
  fs::path home;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
};

// One session log of about target bytes; claude or codex lines, answers numbered from
// seq so that every answer in the tree is distinct.
std::string sessionLog(bool claude, std::uint64_t target, int file, const std::string& day) {
  std::string out;
  const std::string filler(900, 'x');  // stands for tool output and answer text
  int n = 0;
  if (!claude) {
    out += R"({"timestamp":")" + day + R"(T09:00:00.000Z","type":"session_meta","payload":{"id":"s)" +
           std::to_string(file) + R"(","cwd":"/home/u/src/project-)" + std::to_string(file % 40) +
           R"(","originator":"codex_cli_rs","cli_version":"0.177.3"}})" "\n";
    out += R"({"timestamp":")" + day + R"(T09:00:00.100Z","type":"turn_context","payload":{"cwd":"/home/u/src/project-)" +
           std::to_string(file % 40) + R"(","model":"gpt-5.1-codex","approval_policy":"on-request"}})" "\n";
  }
  std::int64_t tin = 0, tcach = 0, tout = 0;
  while (out.size() < target) {
    ++n;
    const std::string ts = day + "T10:" + std::to_string(10 + n % 50) + ":00.000Z";
    if (claude) {
      out += R"({"parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/u/src/project-)" +
             std::to_string(file % 40) + R"(","sessionId":"s)" + std::to_string(file) +
             R"(","version":"2.1.348","type":"user","message":{"role":"user","content":[{"tool_use_id":"t","type":"tool_result","content":")" +
             filler + filler + R"("}]},"uuid":"u)" + std::to_string(n) + R"(","timestamp":")" + ts + "\"}\n";
      out += R"({"parentUuid":"u","isSidechain":false,"userType":"external","cwd":"/home/u/src/project-)" +
             std::to_string(file % 40) + R"(","sessionId":"s)" + std::to_string(file) +
             R"(","version":"2.1.348","message":{"id":"msg_)" + std::to_string(file) + "_" + std::to_string(n) +
             R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":")" +
             filler + R"("}],"stop_reason":"end_turn","usage":{"input_tokens":)" + std::to_string(3 + n % 7) +
             R"(,"cache_creation_input_tokens":)" + std::to_string(200 + n) + R"(,"cache_read_input_tokens":)" +
             std::to_string(20000 + n * 10) +
             R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + std::to_string(200 + n) +
             R"(,"ephemeral_1h_input_tokens":0},"output_tokens":)" + std::to_string(50 + n % 90) +
             R"(,"service_tier":"standard"}},"requestId":"req_)" + std::to_string(file) + "_" + std::to_string(n) +
             R"(","type":"assistant","uuid":"a)" + std::to_string(n) + R"(","timestamp":")" + ts + "\"}\n";
    } else {
      out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
             std::to_string(n) + R"(","output":")" + filler + filler + "\"}}\n";
      out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
             filler + "\"}]}}\n";
      const int in = 5000 + n * 3, cached = 4000 + n * 2, o = 100 + n % 50;
      tin += in;
      tcach += cached;
      tout += o;
      auto use = [](std::int64_t i, std::int64_t c, std::int64_t op) {
        return R"({"input_tokens":)" + std::to_string(i) + R"(,"cached_input_tokens":)" + std::to_string(c) +
               R"(,"output_tokens":)" + std::to_string(op) + R"(,"reasoning_output_tokens":0,"total_tokens":)" +
               std::to_string(i + op) + "}";
      };
      out += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
             use(tin, tcach, tout) + R"(,"last_token_usage":)" + use(in, cached, o) +
             R"(,"model_context_window":258400},"rate_limits":null}})" "\n";
    }
  }
  return out;
}

// The tree is written into a temporary folder; with MG_USAGE_BENCH_TREE set to a folder
// it is kept there and used again by later runs.
Tree& tree() {
  static Tree* t = [] {
    auto* t = new Tree;
    const char* keep = std::getenv("MG_USAGE_BENCH_TREE");
    t->home = keep && *keep ? fs::path(keep) : t->dir.path() / "home";
    const bool reuse = fs::exists(t->home / "complete");
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      const bool claude = i % 2 == 0;
      // Days spread over the last four weeks (UTC), files of varied size.
      const std::string day = DayOf(now - std::chrono::hours(24 * (i % 28)), date::locate_zone("UTC"));
      const std::uint64_t target = kTreeBytes / kFiles / 2 + (kTreeBytes / kFiles) * (i % 7) / 6;
      const fs::path p = claude ? t->home / ".claude/projects" / ("-home-u-src-project-" + std::to_string(i % 40)) /
                                      ("s" + std::to_string(i) + ".jsonl")
                                : t->home / ".codex/sessions" / day.substr(0, 4) / day.substr(5, 2) / day.substr(8, 2) /
                                      ("rollout-" + day + "T10-00-00-" + std::to_string(i) + ".jsonl");
      t->files.push_back(p.string());
      if (reuse) {
        t->bytes += fs::file_size(p);
        continue;
      }
      fs::create_directories(p.parent_path());
      const std::string text = sessionLog(claude, target, i, day);
      std::ofstream(p, std::ios::binary) << text;
      t->bytes += text.size();
    }
    if (!reuse) std::ofstream(t->home / "complete") << "";
    // Every run, the first included, reads the files from the page cache.
    std::vector<char> buf(1 << 20);
    for (const std::string& f : t->files) {
      std::ifstream in(f, std::ios::binary);
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
      }
    }
    return t;
  }();
  return *t;
}

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the child and what it waited for
  double peakMiB = 0;
  std::int64_t bytes = 0;  // what the run consumed (ours); -1 on failure
};

// Runs fn in a child process and reports its wall time, its peak resident memory and
// the number it wrote back.
template <typename F>
Run inChild(F fn) {
  int p[2];
  if (::pipe(p) != 0) return {0, 0, -1};
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::int64_t n = fn();
    (void)!::write(p[1], &n, sizeof n);
    ::_exit(n < 0 ? 1 : 0);
  }
  ::close(p[1]);
  std::int64_t n = -1;
  if (::read(p[0], &n, sizeof n) != sizeof n) n = -1;
  ::close(p[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) n = -1;
  // wait4 reports the child with the children it waited for (a peer runs in a grandchild):
  // their processor time and the highest peak among them.
  const double used = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {secs, used, static_cast<double>(ru.ru_maxrss) / 1024, n};
}

// A program with HOME at the tree and its standard output discarded, in a child.
Run program(const std::vector<std::string>& argv) {
  return inChild([&]() -> std::int64_t {
    ::setenv("HOME", tree().home.c_str(), 1);
    ::setenv("CODEX_HOME", (tree().home / ".codex").c_str(), 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The number written back is checked only for our own runs; a peer's exit status
    // tells whether it ran.
    const pid_t c = ::fork();
    if (c == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(c, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
  });
}

void report(benchmark::State& state, const Run& r, double bytes) {
  if (r.bytes < 0) {
    state.SkipWithError("the run failed");
    return;
  }
  state.SetIterationTime(r.seconds);
  state.counters["MB_per_s"] = bytes / 1e6 / r.seconds;
  state.counters["peak_MiB"] = r.peakMiB;
  state.counters["cpu_s"] = r.cpuSeconds;
  state.counters["MB"] = bytes / 1e6;
}

Run ourPass(std::int64_t budget) {
  return inChild([budget]() -> std::int64_t {
    State st;
    Scanner sc;
    sc.Home = tree().home.string();
    sc.State = &st;
    sc.Loc = date::locate_zone("UTC");
    sc.MaxBytes = budget;
    return sc.Pass();
  });
}

void BM_PassDefaultBudget(benchmark::State& state) {
  for (auto _ : state) {
    const Run r = ourPass(0);
    report(state, r, static_cast<double>(r.bytes));
  }
}
BENCHMARK(BM_PassDefaultBudget)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PassUnbounded(benchmark::State& state) {
  for (auto _ : state) {
    const Run r = ourPass(std::int64_t{1} << 40);
    report(state, r, static_cast<double>(r.bytes));
  }
}
BENCHMARK(BM_PassUnbounded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Ccusage(benchmark::State& state) {
  const fs::path cc = fs::path(std::string(build::kSourceDir)) / "test/harness/node_modules/.bin/ccusage";
  if (!fs::exists(cc)) {
    state.SkipWithError("ccusage is not installed (npm ci in test/harness)");
    return;
  }
  for (auto _ : state) report(state, program({cc.string(), "daily", "--json", "--offline", "-z", "UTC"}),
                              static_cast<double>(tree().bytes));
}
BENCHMARK(BM_Ccusage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Jq(benchmark::State& state) {
  // The same fields summed by day: Claude answers' usage and Codex running totals.
  const std::string filter =
      R"(reduce (inputs | select(.type == "assistant" or .type == "event_msg")) as $l ({};
           if $l.type == "assistant" and $l.message.usage then
             .[$l.timestamp[0:10]].in += ($l.message.usage.input_tokens // 0)
             | .[$l.timestamp[0:10]].out += ($l.message.usage.output_tokens // 0)
             | .[$l.timestamp[0:10]].cache_read += ($l.message.usage.cache_read_input_tokens // 0)
           elif $l.payload.type == "token_count" and $l.payload.info.last_token_usage then
             .[$l.timestamp[0:10]].in += $l.payload.info.last_token_usage.input_tokens
             | .[$l.timestamp[0:10]].out += $l.payload.info.last_token_usage.output_tokens
           else . end))";
  std::vector<std::string> argv = {"jq", "-n", "-c", filter};
  argv.insert(argv.end(), tree().files.begin(), tree().files.end());
  for (auto _ : state) report(state, program(argv), static_cast<double>(tree().bytes));
}
BENCHMARK(BM_Jq)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("tree: %d files, %.0f MB\n", kFiles, static_cast<double>(tree().bytes) / 1e6);
  benchsupport::SummaryReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  // Wall times (the figures of the table) and processor times, which a loaded machine
  // inflates less.
  auto counter = [&](std::string_view prefix, const std::string& name) {
    double v = 0;
    for (const auto& [n, k] : reporter.kept())
      if (n.starts_with(prefix) && k.counters.contains(name)) v = k.counters.at(name);
    return v;
  };
  const double mb = static_cast<double>(tree().bytes) / 1e6;
  const double ours = reporter.ns("BM_PassUnbounded") / 1e9, oursCPU = counter("BM_PassUnbounded", "cpu_s");
  for (auto [name, label] : {std::pair{"BM_Ccusage", "ccusage daily --json"}, std::pair{"BM_Jq", "jq"}}) {
    const double t = reporter.ns(name) / 1e9, cpu = counter(name, "cpu_s");
    if (ours <= 0 || t <= 0) continue;
    std::printf("%s: %.0f MB/s, peak %.1f MiB; the unbounded pass: %.0f MB/s, peak %.1f MiB: %.1fx its speed "
                "(%.1fx in processor time)\n",
                label, mb / t, counter(name, "peak_MiB"), mb / ours, counter("BM_PassUnbounded", "peak_MiB"), t / ours,
                oursCPU > 0 ? cpu / oursCPU : 0.0);
  }
  return 0;
}
