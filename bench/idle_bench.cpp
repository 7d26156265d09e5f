// The owner daemon at rest, next to a tmux server at rest, measured side by side.
//
// Ours: the built daemon (`mossgate-host run`) online on the harness relay, with 8
// sessions opened by a controller that then went away, their shells held by the session
// keeper. Theirs: a tmux server with 8 panes (one window each) and no client attached.
// Over the same window of time (MG_BENCH_IDLE_SECS, default 60) both are sampled from
// /proc: CPU time (user + system, all threads), wake-ups (voluntary and involuntary
// context switches of all threads; the voluntary ones, the waits, are also shown alone,
// since a busy machine adds preemptions) and, at the end, resident memory. Ours counts the
// daemon and the keeper together; the shells themselves are left out on both sides.
//
// Goals: at most 1.5 wake-ups per second for the daemon and the keeper together (the
// 2-second loop's 0.5 plus the keep-alives), CPU under 0.1% of one core, resident memory
// under 40 MiB; each beside the tmux server's. The daemon's wake-ups are also shown by
// thread name, so that each periodic task's share is seen.
//
// Runs as a normal user (the keeper refuses root). Everything lives in a private
// temporary folder; the daemon, the keeper and the tmux server are stopped at the end.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/base/json.h"
#include "pkg/termhost/session/sessions.h"
#include "pkg/termhost/store/status.h"
#include "pkg/termhost/store/store.h"
#include "pkg/termhost/store/identity.h"
#include "test/support/harness.h"
#include "test/support/node_peer.h"
#include "test/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace mossgate;
using namespace benchsupport;
using base::Json;

constexpr const char* kOwnerKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kTicketSeed = "0707070707070707070707070707070707070707070707070707070707070707";
constexpr const char* kDevice = "48213379";
constexpr int kSessions = 8;

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What /proc says of one process at one moment.
struct Sample {
  double cpuSecs = 0;          // user + system, all threads
  std::uint64_t switches = 0;  // voluntary + involuntary, threads alive now
  std::uint64_t voluntary = 0; // the waits alone (the rest are preemptions, which a busy machine adds)
  double rssMiB = 0;
  std::map<std::string, std::uint64_t> byThread;  // switches per thread name
};

std::optional<Sample> sample(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = readText(base + "/stat");
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 13) return std::nullopt;
  Sample s;
  // Fields 14 and 15 of the file (utime, stime) are the 12th and 13th after the name.
  s.cpuSecs = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::istringstream st(readText(base + "/task/" + e->d_name + "/status"));
      std::string name;
      std::uint64_t n = 0;
      for (std::string line; std::getline(st, line);) {
        if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
        const bool vol = line.starts_with("voluntary_ctxt_switches:");
        if (vol || line.starts_with("nonvoluntary_ctxt_switches:")) {
          const std::uint64_t k = std::stoull(line.substr(line.find(':') + 1));
          n += k;
          if (vol) s.voluntary += k;
        }
      }
      s.switches += n;
      s.byThread[name] += n;
    }
    closedir(d);
  }
  std::istringstream st(readText(base + "/status"));
  for (std::string line; std::getline(st, line);) {
    if (line.starts_with("VmRSS:")) s.rssMiB = std::stod(line.substr(6)) / 1024;
  }
  return s;
}

// The process whose command line holds every one of words, or -1.
pid_t findProcess(const std::vector<std::string>& words) {
  pid_t found = -1;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = readText("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    bool all = true;
    for (const auto& w : words) all = all && cmd.find(w) != std::string::npos;
    if (all) found = pid;
  }
  closedir(d);
  return found;
}

struct Usage {
  double cpuPct = 0;
  double wakeupsPerSec = 0;
  double rssMiB = 0;
  double voluntaryPerSec = 0;
};

Usage usage(const Sample& a, const Sample& b, double secs) {
  return Usage{100 * (b.cpuSecs - a.cpuSecs) / secs, static_cast<double>(b.switches - a.switches) / secs, b.rssMiB,
               static_cast<double>(b.voluntary - a.voluntary) / secs};
}

Usage operator+(const Usage& a, const Usage& b) {
  return Usage{a.cpuPct + b.cpuPct, a.wakeupsPerSec + b.wakeupsPerSec, a.rssMiB + b.rssMiB,
               a.voluntaryPerSec + b.voluntaryPerSec};
}

std::uint64_t envNum(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  auto n = std::strtoull(v, nullptr, 10);
  return n > 0 ? n : def;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (geteuid() == 0) {
    std::fprintf(stderr, "idle_bench: the session keeper refuses root; run as a normal user\n");
    return 1;
  }
  const auto secs = static_cast<double>(envNum("MG_BENCH_IDLE_SECS", 60));
  testsupport::TempDir tmp;
  const std::string state = tmp.str() + "/state", root = tmp.str() + "/root";
  setenv("HOME", tmp.str().c_str(), 1);
  setenv("XDG_CONFIG_HOME", tmp.str().c_str(), 1);
  setenv("MOSSGATE_HOST_DIR", state.c_str(), 1);
  setenv("MOSSGATE_TEST_ROOT", root.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  unsetenv("LANG");

  // The relay, and the daemon online on it.
  auto h = testsupport::Harness::start(testsupport::HarnessOptions::relayDirect(kOwnerKey, kTicketSeed));
  if (!h) {
    std::fprintf(stderr, "harness: %s\n", h.error().c_str());
    return 1;
  }
  termhost::Config c;
  c.DeviceID = kDevice;
  c.Wallet = (*h)->owner();
  c.TicketPublicKey = (*h)->ticketPublicKey();
  c.IssuerURL = (*h)->url("issuer");
  if (!termhost::SaveConfig(state, c) || !termhost::WriteOptIn(state, true)) {
    std::fprintf(stderr, "idle_bench: cannot write the daemon's settings\n");
    return 1;
  }
  Child daemon = spawn({MG_HOST_BINARY, "run", "--dir", state, "--log"}, true);
  if (daemon.pid < 0) {
    std::fprintf(stderr, "idle_bench: cannot start %s\n", MG_HOST_BINARY);
    return 1;
  }
  bool online = false;
  for (auto until = Clock::now() + 60s; !online && Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    auto st = termhost::ReadStatus(state).first;
    online = st.PID == daemon.pid && st.State == "online";
  }

  // Eight sessions opened by a controller that then leaves.
  bool opened = false;
  if (online) {
    auto id = termhost::LoadOrCreateIdentity(state);
    auto peer = testsupport::NodePeer::start("controller_cli.js", {"--serve"});
    if (id && peer) {
      auto call = [&](const Json& req) {
        auto r = testsupport::controllerCall(**peer, req, 60000ms);
        return r ? *r : Json::object();
      };
      call({{"op", "connect"}, {"relay", (*h)->url("relay")}, {"device", kDevice},
            {"hostKey", id->identity.PublicB64()}, {"handshake", true}});
      Json a = call({{"op", "auth"}, {"ownerKey", kOwnerKey}, {"ticketSeed", kTicketSeed}});
      int n = 0;
      if (a.contains("reply") && a["reply"].value("ok", false)) {
        for (int i = 0; i < kSessions; ++i) {
          Json s = call({{"op", "open"}, {"name", "idle" + std::to_string(i)}, {"cols", 80}, {"rows", 24}});
          if (s.value("session", 0u) != 0) ++n;
        }
      }
      call({{"op", "close"}});
      opened = n == kSessions;
    }
  }
  const pid_t keeper = findProcess({"term-keeper", "--dir", state});

  // The tmux server with eight panes.
  const std::string sock = tmp.str() + "/tmux.sock";
  auto tmux = [&](std::vector<std::string> more) {
    std::vector<std::string> v = {"tmux", "-S", sock, "-f", "/dev/null"};
    v.insert(v.end(), more.begin(), more.end());
    return run(v, true);
  };
  bool tmuxUp = tmux({"new-session", "-d", "-s", "idle", "-x", "80", "-y", "24", "/bin/sh"}) == 0;
  for (int i = 1; i < kSessions && tmuxUp; ++i) tmuxUp = tmux({"new-window", "-t", "idle", "/bin/sh"}) == 0;
  const pid_t tmuxServer = tmuxUp ? findProcess({"tmux", "-S", sock, "new-session"}) : -1;

  int rc = 1;
  if (!opened || keeper < 0 || tmuxServer < 0) {
    std::fprintf(stderr, "idle_bench: set-up failed (online %d, sessions %d, keeper %d, tmux %d)\n", online, opened,
                 keeper, tmuxServer);
  } else {
    std::this_thread::sleep_for(2s);  // let the start settle
    std::fprintf(stderr, "sampling for %.0f s...\n", secs);
    auto d0 = sample(daemon.pid), k0 = sample(keeper), t0 = sample(tmuxServer);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    auto d1 = sample(daemon.pid), k1 = sample(keeper), t1 = sample(tmuxServer);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (d0 && d1 && k0 && k1 && t0 && t1) {
      const Usage d = usage(*d0, *d1, took), k = usage(*k0, *k1, took), ours = d + k, t = usage(*t0, *t1, took);
      const double rings = kSessions * static_cast<double>(termhost::kDefaultScrollback) / (1 << 20);
      std::printf("idle for %.0f s with %d sessions each\n", took, kSessions);
      std::printf("%-20s %10s %12s %12s %10s\n", "", "CPU %", "wake-ups/s", "of them waits", "RSS MiB");
      auto row = [](const char* name, const Usage& u) {
        std::printf("%-20s %10.3f %12.2f %12.2f %10.1f\n", name, u.cpuPct, u.wakeupsPerSec, u.voluntaryPerSec, u.rssMiB);
      };
      row("daemon", d);
      row("keeper", k);
      row("mossgate (both)", ours);
      row("tmux server", t);
      // Where the daemon's wake-ups come from: threads of one name are counted together
      // (those alive at both samples), busiest first.
      auto byThread = [took](const char* who, const Sample& a, const Sample& b) {
        std::vector<std::pair<double, std::string>> threads;
        for (const auto& [name, n1] : b.byThread) {
          auto it = a.byThread.find(name);
          if (it != a.byThread.end() && n1 > it->second)
            threads.emplace_back(static_cast<double>(n1 - it->second) / took, name);
        }
        std::sort(threads.rbegin(), threads.rend());
        std::printf("%s wake-ups/s by thread:", who);
        for (const auto& [rate, name] : threads) std::printf(" %s %.2f;", name.c_str(), rate);
        std::printf("\n");
      };
      byThread("daemon", *d0, *d1);
      byThread("keeper", *k0, *k1);
      std::printf("goal wake-ups <= 1.5/s: %.2f/s against tmux's %.2f/s (%s)\n", ours.wakeupsPerSec,
                  t.wakeupsPerSec, ours.wakeupsPerSec <= 1.5 ? "met" : "missed");
      std::printf("goal CPU < 0.1%% of a core: %.3f%% against tmux's %.3f%% (%s)\n", ours.cpuPct, t.cpuPct,
                  ours.cpuPct < 0.1 ? "met" : "missed");
      std::printf("goal RSS < 40 MiB: %.1f MiB against tmux's %.1f MiB (%s; the rings may take up to %.0f MiB)\n",
                  ours.rssMiB, t.rssMiB, ours.rssMiB < 40 ? "met" : "missed", rings);
      rc = 0;
    }
  }

  tmux({"kill-server"});
  kill(daemon.pid, SIGINT);  // a stop for good: the keeper ends its shells
  for (int i = 0; i < 300 && waitpid(daemon.pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  stop(daemon);
  if (keeper > 0) {
    for (int i = 0; i < 50 && kill(keeper, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    kill(keeper, SIGKILL);
  }
  return rc;
}
