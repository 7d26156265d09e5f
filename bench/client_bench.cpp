// Terminal client throughput and keystroke latency, next to tmux on the same workload.
//
// (a) `cat` of a 200 MB file in a shell session, delivered through the session manager
//     to an in-process controller that acknowledges every data frame at once; the same
//     `cat` in a tmux pane read by a control-mode client (`tmux -C`).
// (b) keystroke echo round trip: one key typed, time until its echo arrives; p50 and
//     p99 over a few hundred keys, for both.
// The file lives in a private temporary folder; the tmux server runs on a private
// socket and is killed at the end. Environment: MG_BENCH_MB (file size, default 200).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/termhost/pty/pty_unix.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace mossgate;
using namespace benchsupport;

constexpr int kKeys = 300;
constexpr auto kWorkloadLimit = 90s;

struct Result {
  double mbPerSec = 0;
  double p50us = 0;
  double p99us = 0;
  bool ok = false;
};

// ---- Through the session manager ---------------------------------------------------

Result runMossgate(const std::string& file, std::uint64_t fileBytes) {
  Result res;
  termhost::ManagerConfig cfg;
  cfg.Audit = [](std::string_view) {};
  cfg.SpawnEnv = termhost::PTYEnvSpawner({"PS1=$ "});
  auto m = termhost::Manager::NewManager(std::move(cfg));
  {
    testsupport::Controller ctl;
    ctl.setKeepOutput(false);
    ctl.setAutoAck(true);
    auto c = termhost::Client::NewClient(m, "bench", ctl.sendFn());
    if (!c) return res;
    termhost::ClientPtr cl = *c;
    ctl.bind([cl](const termhost::Frame& f) -> std::string {
      auto r = cl->HandleFrame(f);
      return r ? std::string() : r.error();
    });
    ctl.open("bench", 200, 50);
    auto r = ctl.reply(10s);
    if (r && r->Type == termhost::kFrameAck) {
      const std::uint32_t sid = r->Session;
      ctl.type(sid, "stty -echo\n");
      std::this_thread::sleep_for(300ms);
      auto t0 = Clock::now();
      ctl.type(sid, "cat " + file + "; echo BENCH-DO''NE\n");
      bool done = ctl.waitOutput(sid, "BENCH-DONE", kWorkloadLimit);
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (done) res.mbPerSec = static_cast<double>(fileBytes) / (1 << 20) / secs;

      ctl.type(sid, "stty echo\n");
      std::this_thread::sleep_for(300ms);
      std::vector<double> rtt;
      for (int i = 0; i < kKeys && done; ++i) {
        const std::uint64_t before = ctl.outputBytes(sid);
        auto k0 = Clock::now();
        ctl.type(sid, "a");
        if (!ctl.waitBytes(sid, before + 1, 5s)) break;
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - k0).count());
        if (i % 50 == 49) {
          ctl.type(sid, "\x15");  // clear the line
          std::this_thread::sleep_for(20ms);
        }
      }
      res.p50us = pct(rtt, 0.5);
      res.p99us = pct(rtt, 0.99);
      res.ok = done && rtt.size() == kKeys;
    }
    cl->Close();
  }
  m->Stop();
  m->WaitTasks(20s);
  return res;
}

// ---- Through tmux ------------------------------------------------------------------

// Reads control-mode lines and counts the decoded %output bytes.
class ControlReader {
 public:
  explicit ControlReader(int fd) : fd_(fd) {}
  // Reads until pred holds for the decoded output seen so far or the deadline passes.
  template <typename Pred>
  bool until(Pred pred, Clock::time_point deadline) {
    char buf[65536];
    for (;;) {
      if (pred()) return true;
      auto now = Clock::now();
      if (now >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (poll(&p, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      line_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        std::size_t nl = line_.find('\n', start);
        if (nl == std::string::npos) break;
        take(std::string_view(line_).substr(start, nl - start));
        start = nl + 1;
      }
      line_.erase(0, start);
    }
  }
  std::uint64_t bytes = 0;
  std::string tail;

 private:
  void take(std::string_view l) {
    if (l.rfind("%output ", 0) != 0) return;
    auto sp = l.find(' ', 8);
    if (sp == std::string_view::npos) return;
    l.remove_prefix(sp + 1);
    std::string dec;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\' && i + 3 < l.size()) {
        dec.push_back(static_cast<char>((l[i + 1] - '0') * 64 + (l[i + 2] - '0') * 8 + (l[i + 3] - '0')));
        i += 3;
      } else {
        dec.push_back(l[i]);
      }
    }
    bytes += dec.size();
    tail += dec;
    if (tail.size() > 4096) tail.erase(0, tail.size() - 2048);
  }
  int fd_;
  std::string line_;
};

Result runTmux(const std::string& dir, const std::string& file, std::uint64_t fileBytes) {
  Result res;
  const std::string sock = dir + "/tmux.sock";
  const std::vector<std::string> base = {"tmux", "-S", sock, "-f", "/dev/null"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  if (run(with({"new-session", "-d", "-s", "b", "-x", "200", "-y", "50", "env", "PS1=$ ",
                "/bin/sh"})) != 0) {
    std::fprintf(stderr, "tmux: could not start a server\n");
    return res;
  }
  Child ctl = spawn(with({"-C", "attach", "-t", "b"}));
  if (ctl.pid >= 0) {
    ControlReader rd(ctl.out);
    auto cmd = [&](const std::string& c) {
      std::string line = c + "\n";
      return write(ctl.in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    cmd("send-keys -t b 'stty -echo' Enter");
    rd.until([] { return false; }, Clock::now() + 300ms);
    auto t0 = Clock::now();
    cmd("send-keys -t b \"cat " + file + "; echo BENCH-DO''NE\" Enter");
    bool done = rd.until([&] { return rd.tail.find("BENCH-DONE") != std::string::npos; },
                         t0 + kWorkloadLimit);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (done) res.mbPerSec = static_cast<double>(fileBytes) / (1 << 20) / secs;

    cmd("send-keys -t b 'stty echo' Enter");
    rd.until([] { return false; }, Clock::now() + 300ms);
    std::vector<double> rtt;
    for (int i = 0; i < kKeys && done; ++i) {
      const std::uint64_t before = rd.bytes;
      auto k0 = Clock::now();
      cmd("send-keys -t b a");
      if (!rd.until([&] { return rd.bytes > before; }, k0 + 5s)) break;
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - k0).count());
      if (i % 50 == 49) {
        cmd("send-keys -t b C-u");
        rd.until([] { return false; }, Clock::now() + 20ms);
      }
    }
    res.p50us = pct(rtt, 0.5);
    res.p99us = pct(rtt, 0.99);
    res.ok = done && rtt.size() == kKeys;
    close(ctl.in);
    close(ctl.out);
  }
  run(with({"kill-server"}));
  if (ctl.pid >= 0) {
    kill(ctl.pid, SIGTERM);
    waitpid(ctl.pid, nullptr, 0);
  }
  return res;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::uint64_t mb = 200;
  if (const char* e = std::getenv("MG_BENCH_MB")) mb = std::max(1, std::atoi(e));
  testsupport::TempDir tmp;
  testsupport::ScopedEnv shell("SHELL", "/bin/sh");
  testsupport::ScopedEnv home("HOME", tmp.str());
  testsupport::ScopedEnv env("ENV", std::nullopt);
  const std::string file = tmp.str() + "/data.txt";
  const std::uint64_t bytes = makeFile(file, mb).fileBytes;

  std::fprintf(stderr, "running through the session manager...\n");
  Result ours = runMossgate(file, bytes);
  std::fprintf(stderr, "running through tmux...\n");
  Result tm = runTmux(tmp.str(), file, bytes);
  std::printf("workload: cat of %llu MB; %d keystrokes\n", static_cast<unsigned long long>(mb), kKeys);
  std::printf("%-10s %12s %12s %12s %s\n", "", "MB/s", "echo p50 us", "echo p99 us", "");
  std::printf("%-10s %12.1f %12.1f %12.1f %s\n", "mossgate", ours.mbPerSec, ours.p50us, ours.p99us,
              ours.ok ? "" : "(incomplete)");
  std::printf("%-10s %12.1f %12.1f %12.1f %s\n", "tmux", tm.mbPerSec, tm.p50us, tm.p99us,
              tm.ok ? "" : "(incomplete)");
  if (tm.mbPerSec > 0 && tm.p50us > 0) {
    std::printf("ratio mossgate/tmux: throughput %.2fx, echo p50 %.2fx, echo p99 %.2fx\n",
                ours.mbPerSec / tm.mbPerSec, ours.p50us / tm.p50us,
                tm.p99us > 0 ? ours.p99us / tm.p99us : 0.0);
  }
  return ours.ok && tm.ok ? 0 : 1;
}
