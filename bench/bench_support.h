// What the benchmarks share: a test file of 80-column lines, percentiles of timings,
// child programs (the peers we measure against) spawned with pipes on their standard
// input and output, the /bin/sh start that gated commands pay, a host that times `cat`
// in a real PTY session, and a console reporter that keeps each benchmark's figures for
// a closing summary.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/feature.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/tempdir.h"

extern char** environ;

namespace mossgate::benchsupport {

// n children that only wait for a signal (so that the host's process table is large);
// they are killed and reaped when the object goes.
struct PausedChildren {
  std::vector<pid_t> pids;
  explicit PausedChildren(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        ::pause();
        ::_exit(0);
      }
      if (p < 0) break;
      pids.push_back(p);
    }
  }
  ~PausedChildren() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
  PausedChildren(const PausedChildren&) = delete;
  PausedChildren& operator=(const PausedChildren&) = delete;
};

// The value at fraction p (0 to 1) of the sorted timings; 0 when there are none.
// CPU time of the calling thread in seconds: both sides of a comparison are timed by the
// CPU they use, so that a busy machine does not skew it.
inline double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One line from a child's output within the deadline; empty on timeout or end.
inline std::string readLine(int fd, std::chrono::milliseconds deadline) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + deadline;
  char c;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

struct TestFile {
  std::uint64_t fileBytes = 0;  // its size
  std::uint64_t termBytes = 0;  // what `cat` puts on a terminal (each "\n" becomes "\r\n")
};

// Writes mb MiB of 79 "x" and a newline per line to path.
inline TestFile makeFile(const std::string& path, std::uint64_t mb) {
  std::ofstream f(path, std::ios::binary);
  std::string line(79, 'x');
  line += '\n';
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  block.resize(1 << 20);
  const auto nl = static_cast<std::uint64_t>(std::count(block.begin(), block.end(), '\n'));
  for (std::uint64_t i = 0; i < mb; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  return TestFile{mb << 20, (mb << 20) + nl * mb};
}

// A spawned program and our ends of its standard input and output (-1 when absent).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// Starts argv (looked up in PATH); with quietErr its standard error goes to /dev/null.
// pid is -1 when it could not start.
inline Child spawn(const std::vector<std::string>& argv, bool quietErr = false) {
  Child c;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return c;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (quietErr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return c;
  }
  c.pid = pid;
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Runs argv to its end with no input, its output read and dropped; its exit status, or
// -1 when it did not start or was ended by a signal.
inline int run(const std::vector<std::string>& argv, bool quietErr = false) {
  Child c = spawn(argv, quietErr);
  if (c.pid < 0) return -1;
  close(c.in);
  char buf[4096];
  while (read(c.out, buf, sizeof buf) > 0) {
  }
  close(c.out);
  int st = 0;
  waitpid(c.pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Closes the pipes, asks the program to end (SIGTERM), waits up to 2 s, then kills it.
inline void stop(Child& c) {
  using namespace std::chrono_literals;
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    for (int i = 0; i < 200 && waitpid(c.pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  c = Child{};
}

// Times a child (usually a Node script) that answers each "go" line with the CPU time it
// spent on one round, in nanoseconds: that time is each iteration's (manual time).
inline void timeChildRounds(benchmark::State& state, const std::vector<std::string>& argv,
                            std::chrono::milliseconds deadline) {
  Child child = spawn(argv);
  if (child.pid < 0) {
    state.SkipWithError("the child did not start");
    return;
  }
  for (auto _ : state) {
    if (::write(child.in, "go\n", 3) != 3) {
      state.SkipWithError("the child's input closed");
      break;
    }
    const std::string answer = readLine(child.out, deadline);
    if (answer.empty()) {
      state.SkipWithError("the child gave no answer");
      break;
    }
    state.SetIterationTime(std::strtod(answer.c_str(), nullptr) / 1e9);
  }
  stop(child);
}

// The peer of every throughput figure: a bare pseudo-terminal. script runs `cat path` on
// a new pseudo-terminal and copies what the terminal shows to its standard output,
// which is read here to its end. MiB of the file per second, 0 when it failed.
inline double rawPtyCat(const std::string& path, std::uint64_t fileBytes) {
  const auto t0 = std::chrono::steady_clock::now();
  Child c = spawn({"script", "-qc", "cat " + path, "/dev/null"}, true);
  if (c.pid < 0) return 0;
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    ssize_t n = read(c.out, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop(c);
  return got >= fileBytes ? static_cast<double>(fileBytes) / (1 << 20) / secs : 0;
}

// A peer benchmark: /bin/sh -c true started with posix_spawn and waited for, the start
// that every gated command pays. Registered by each program that prints shares of it.
inline void BM_ShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}

// Counts a session's output outside the lock and wakes the benchmark when a target is
// reached.
class OutputCounter : public termhost::FeatureOf<std::monostate> {
 public:
  termhost::FeatureInfo info() const override { return {}; }
  void sessionOutput(termhost::Manager&, termhost::Session&, base::ByteView data) override {
    std::lock_guard lk(mu_);
    bytes_ += data.size();
    if (bytes_ >= target_) cv_.notify_all();
  }
  void expect(std::uint64_t more) {
    std::lock_guard lk(mu_);
    target_ = bytes_ + more;
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_ >= target_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  std::uint64_t target_ = ~std::uint64_t{0};
};

// A host that times `cat` of a file in a real PTY session: HOME is a new temporary
// folder (dir), the shell /bin/sh, and the manager's first feature counts the output.
// Add the features under test to mc, write the file into dir, then run.
struct CatHost {
  testsupport::TempDir dir;
  std::shared_ptr<OutputCounter> counter = std::make_shared<OutputCounter>();
  termhost::ManagerConfig mc;

  CatHost() {
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", dir.str().c_str(), 1);
    ::unsetenv("ENV");
    mc.Housekeeping = std::chrono::hours(1);
    mc.SpawnEnv = termhost::PTYEnvSpawner({});
    mc.Features = {counter};
  }

  // Starts the manager with one session of an owner and, per iteration, types
  // `cat file` into it and waits for termBytes of output (what the terminal shows);
  // the bytes processed are those the terminal showed.
  void run(benchmark::State& state, const std::string& file, std::uint64_t termBytes) {
    using namespace std::chrono_literals;
    auto m = termhost::Manager::NewManager(std::move(mc));
    termhost::SessionPtr s;
    {
      std::lock_guard lk(m->mu());
      auto r = m->spawnIn("bench", 0, 80, 24);
      if (!r) {
        state.SkipWithError("spawn failed");
        return;
      }
      termhost::Actor a;
      a.Kind = std::string(termhost::kActorWallet);
      m->addSessionLocked(*r, a);
      s = *r;
    }
    std::this_thread::sleep_for(200ms);  // the shell is up
    const std::string cmd = "cat " + file + "\n";
    for (auto _ : state) {
      counter->expect(termBytes);
      {
        std::lock_guard in(s->inputMu);
        (void)s->proc->Write(base::asBytes(cmd));
      }
      if (!counter->wait(120s)) {
        state.SkipWithError("output did not arrive");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * termBytes));
    m->Stop();
    m->WaitTasks(20s);
  }
};

// The console reporter that also keeps, per benchmark, its mean real time per iteration
// in nanoseconds, its counters and its label.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Kept {
    double ns = 0;
    std::map<std::string, double> counters;
    std::string label;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      Kept k;
      k.ns = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
      for (const auto& [name, c] : r.counters) k.counters[name] = c.value;
      k.label = r.report_label;
      kept_[r.benchmark_name()] = k;
    }
  }
  const std::map<std::string, Kept>& kept() const { return kept_; }
  // The mean time of the (last) benchmark whose name begins with prefix; 0 when none ran.
  double ns(std::string_view prefix) const {
    double v = 0;
    for (const auto& [name, k] : kept_)
      if (name.starts_with(prefix)) v = k.ns;
    return v;
  }

 private:
  std::map<std::string, Kept> kept_;
};

// Runs the benchmarks the command line selects through reporter; false when the command
// line holds arguments that the library does not know.
inline bool runBenchmarks(int argc, char** argv, SummaryReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// Prints each kept benchmark but the peer /bin/sh start as its time and its share of that
// start, names padded to nameWidth; prints nothing when the peer did not run.
inline void printShellShares(const SummaryReporter& reporter, int nameWidth) {
  const double sh = reporter.ns("BM_ShTrue");
  if (sh <= 0) return;
  std::printf("peer: /bin/sh -c true %.1f us\n", sh / 1000);
  for (const auto& [name, k] : reporter.kept()) {
    if (name.starts_with("BM_ShTrue")) continue;
    std::printf("%-*s %11.0f ns  = %8.3f%% of /bin/sh -c true\n", nameWidth, name.c_str(), k.ns,
                100 * k.ns / sh);
  }
}

// The whole main of a benchmark program whose summary is shares of the /bin/sh start.
inline int shellSharesMain(int argc, char** argv, int nameWidth) {
  SummaryReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;
  printShellShares(reporter, nameWidth);
  return 0;
}

}  // namespace mossgate::benchsupport
