// Terminal client throughput and keystroke latency through the session manager, next to
// what a user would pick instead, on the same workload in the same run.
//
// (a) Throughput: `cat` of a file (80-column lines) in a shell session, delivered through
//     the session manager to an in-process controller that acknowledges every data frame
//     at once; next to a bare pseudo-terminal (`script -qc cat`, read from its standard
//     output) and to a tmux pane read by a control-mode client (`tmux -C`). The rounds
//     alternate between the three and each side's median is kept. Goal: at least 0.9 ×
//     the bare pseudo-terminal.
// (b) Keystroke echo: one key typed, time until its echo arrives; p50 and p99 over a few
//     hundred keys. Ours through the manager (in process); theirs through a tmux client
//     attached to a tmux server, typed into and read from the client's own terminal as a
//     user's terminal emulator would. Goal: p50 and p99 no slower than tmux's.
// Everything lives in a private temporary folder; the tmux server runs on a private
// socket and is killed at the end. Environment: MG_BENCH_MB (file size, default 200),
// MG_BENCH_ROUNDS (throughput rounds, default 3), MG_BENCH_KEYS (default 300).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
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
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace mossgate;
using namespace benchsupport;

constexpr auto kWorkloadLimit = 90s;

struct Result {
  std::vector<double> mbPerSec;  // one per round
  double p50us = 0;
  double p99us = 0;
  bool ok = false;
  double mb() const { return pct(mbPerSec, 0.5); }
};

std::uint64_t envNum(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  auto n = std::strtoull(v, nullptr, 10);
  return n > 0 ? n : def;
}

double mbps(std::uint64_t bytes, Clock::time_point t0) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- Through the session manager ---------------------------------------------------

class Ours {
 public:
  bool start() {
    termhost::ManagerConfig cfg;
    cfg.Audit = [](std::string_view) {};
    cfg.SpawnEnv = termhost::PTYEnvSpawner({"PS1=$ "});
    m_ = termhost::Manager::NewManager(std::move(cfg));
    ctl_.setKeepOutput(false);
    ctl_.setAutoAck(true);
    auto c = termhost::Client::NewClient(m_, "bench", ctl_.sendFn());
    if (!c) return false;
    cl_ = *c;
    ctl_.bind([cl = cl_](const termhost::Frame& f) -> std::string {
      auto r = cl->HandleFrame(f);
      return r ? std::string() : r.error();
    });
    ctl_.open("bench", 200, 50);
    auto r = ctl_.reply(10s);
    if (!r || r->Type != termhost::kFrameAck) return false;
    sid_ = r->Session;
    ctl_.type(sid_, "stty -echo\n");
    std::this_thread::sleep_for(300ms);
    return true;
  }

  // One cat of the file; MB/s, 0 when it did not finish.
  double cat(const std::string& file, std::uint64_t fileBytes) {
    const std::string marker = "BENCH-DONE-" + std::to_string(++round_);
    ctl_.clearOutput(sid_);
    auto t0 = Clock::now();
    ctl_.type(sid_, "cat " + file + "; echo BENCH-DO''NE-" + std::to_string(round_) + "\n");
    if (!ctl_.waitOutput(sid_, marker, kWorkloadLimit)) return 0;
    return mbps(fileBytes, t0);
  }

  bool echo(int keys, Result& res) {
    ctl_.type(sid_, "stty echo\n");
    std::this_thread::sleep_for(300ms);
    std::vector<double> rtt;
    for (int i = 0; i < keys; ++i) {
      const std::uint64_t before = ctl_.outputBytes(sid_);
      auto k0 = Clock::now();
      ctl_.type(sid_, "a");
      if (!ctl_.waitBytes(sid_, before + 1, 5s)) break;
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - k0).count());
      if (i % 50 == 49) {
        ctl_.type(sid_, "\x15");  // clear the line
        std::this_thread::sleep_for(20ms);
      }
    }
    res.p50us = pct(rtt, 0.5);
    res.p99us = pct(rtt, 0.99);
    return static_cast<int>(rtt.size()) == keys;
  }

  void stop() {
    if (cl_) cl_->Close();
    if (m_) {
      m_->Stop();
      m_->WaitTasks(20s);
    }
  }

 private:
  std::shared_ptr<termhost::Manager> m_;
  testsupport::Controller ctl_;
  termhost::ClientPtr cl_;
  std::uint32_t sid_ = 0;
  int round_ = 0;
};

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

class Tmux {
 public:
  explicit Tmux(const std::string& dir) : sock_(dir + "/tmux.sock"), conf_(dir + "/tmux.conf") {}
  ~Tmux() { stopAll(); }

  bool start() {
    // No status line (its clock would redraw the client's screen on its own) and no
    // wait after an escape key.
    std::ofstream(conf_) << "set -g status off\nset -sg escape-time 0\n";
    if (run(with({"new-session", "-d", "-s", "b", "-x", "200", "-y", "50", "env", "PS1=$ ", "/bin/sh"})) != 0) {
      std::fprintf(stderr, "tmux: could not start a server\n");
      return false;
    }
    ctl_ = spawn(with({"-C", "attach", "-t", "b"}));
    if (ctl_.pid < 0) return false;
    rd_ = std::make_unique<ControlReader>(ctl_.out);
    cmd("send-keys -t b 'stty -echo' Enter");
    rd_->until([] { return false; }, Clock::now() + 300ms);
    return true;
  }

  double cat(const std::string& file, std::uint64_t fileBytes) {
    const std::string n = std::to_string(++round_);
    auto t0 = Clock::now();
    cmd("send-keys -t b \"cat " + file + "; echo BENCH-DO''NE-" + n + "\" Enter");
    const std::string marker = "BENCH-DONE-" + n;
    if (!rd_->until([&] { return rd_->tail.find(marker) != std::string::npos; }, t0 + kWorkloadLimit)) return 0;
    return mbps(fileBytes, t0);
  }

  // Keystrokes typed into an attached tmux client's terminal, echo read from it.
  bool echo(int keys, Result& res) {
    cmd("send-keys -t b 'stty echo' Enter");
    rd_->until([] { return false; }, Clock::now() + 300ms);
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    int master = -1;
    std::vector<std::string> argv = with({"attach", "-t", "b"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    client_ = forkpty(&master, nullptr, nullptr, &ws);
    if (client_ < 0) return false;
    if (client_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    master_ = master;
    drain(500ms);  // the first screen
    std::vector<double> rtt;
    char buf[4096];
    for (int i = 0; i < keys; ++i) {
      auto k0 = Clock::now();
      if (write(master_, "a", 1) != 1) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0 || read(master_, buf, sizeof buf) <= 0) break;
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - k0).count());
      drain(2ms);  // the rest of the redraw
      if (i % 50 == 49) {
        (void)!write(master_, "\x15", 1);
        drain(20ms);
      }
    }
    res.p50us = pct(rtt, 0.5);
    res.p99us = pct(rtt, 0.99);
    return static_cast<int>(rtt.size()) == keys;
  }

  void stopAll() {
    if (master_ >= 0) {
      close(master_);
      master_ = -1;
    }
    if (ctl_.pid >= 0 || client_ > 0) run(with({"kill-server"}));
    if (client_ > 0) {
      kill(client_, SIGTERM);
      waitpid(client_, nullptr, 0);
      client_ = -1;
    }
    if (ctl_.pid >= 0) stop(ctl_);
  }

 private:
  std::vector<std::string> with(std::vector<std::string> more) const {
    std::vector<std::string> v = {"tmux", "-S", sock_, "-f", conf_};
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }
  bool cmd(const std::string& c) {
    std::string line = c + "\n";
    return write(ctl_.in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // Reads the client's terminal until it has been quiet for d.
  void drain(std::chrono::milliseconds d) {
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(d.count())) > 0) {
      if (read(master_, buf, sizeof buf) <= 0) return;
    }
  }

  std::string sock_, conf_;
  Child ctl_;
  std::unique_ptr<ControlReader> rd_;
  pid_t client_ = -1;
  int master_ = -1;
  int round_ = 0;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const std::uint64_t mb = envNum("MG_BENCH_MB", 200);
  const int rounds = static_cast<int>(envNum("MG_BENCH_ROUNDS", 3));
  const int keys = static_cast<int>(envNum("MG_BENCH_KEYS", 300));
  testsupport::TempDir tmp;
  testsupport::ScopedEnv shell("SHELL", "/bin/sh");
  testsupport::ScopedEnv home("HOME", tmp.str());
  testsupport::ScopedEnv env("ENV", std::nullopt);
  const std::string file = tmp.str() + "/data.txt";
  const std::uint64_t bytes = makeFile(file, mb).fileBytes;

  Result ours, raw, tm;
  Ours o;
  Tmux t(tmp.str());
  const bool oursUp = o.start(), tmuxUp = t.start();
  std::fprintf(stderr, "throughput: %d rounds of cat %llu MB...\n", rounds, static_cast<unsigned long long>(mb));
  for (int r = 0; r < rounds; ++r) {
    if (oursUp) ours.mbPerSec.push_back(o.cat(file, bytes));
    raw.mbPerSec.push_back(rawPtyCat(file, bytes));
    if (tmuxUp) tm.mbPerSec.push_back(t.cat(file, bytes));
  }
  std::fprintf(stderr, "keystroke echo...\n");
  ours.ok = oursUp && o.echo(keys, ours) && ours.mb() > 0;
  tm.ok = tmuxUp && t.echo(keys, tm) && tm.mb() > 0;
  raw.ok = raw.mb() > 0;
  o.stop();
  t.stopAll();

  std::printf("workload: cat of %llu MB (median of %d rounds); %d keystrokes\n", static_cast<unsigned long long>(mb),
              rounds, keys);
  std::printf("%-22s %10s %12s %12s\n", "", "MB/s", "echo p50 us", "echo p99 us");
  auto row = [](const char* name, const Result& r, bool echo) {
    if (echo) {
      std::printf("%-22s %10.1f %12.1f %12.1f %s\n", name, r.mb(), r.p50us, r.p99us, r.ok ? "" : "(incomplete)");
    } else {
      std::printf("%-22s %10.1f %12s %12s %s\n", name, r.mb(), "-", "-", r.ok ? "" : "(incomplete)");
    }
  };
  row("manager", ours, true);
  row("raw pty (script)", raw, false);
  row("tmux (-C / attached)", tm, true);
  if (ours.ok && raw.ok)
    std::printf("ratio manager/raw pty: throughput %.2fx (goal >= 0.90: %s)\n", ours.mb() / raw.mb(),
                ours.mb() >= 0.9 * raw.mb() ? "met" : "missed");
  if (ours.ok && tm.ok)
    std::printf("ratio manager/tmux: throughput %.2fx, echo p50 %.2fx, echo p99 %.2fx (goal <= 1.00: %s)\n",
                ours.mb() / tm.mb(), ours.p50us / tm.p50us, ours.p99us / tm.p99us,
                ours.p50us <= tm.p50us && ours.p99us <= tm.p99us ? "met" : "missed");
  return ours.ok && raw.ok && tm.ok ? 0 : 1;
}
