// Exec channel throughput and start latency, next to ssh on the same workloads.
//
// Ours: a session manager with the exec feature and an in-process controller that
// acknowledges output every 64 KiB (the whole path but the network).
// Theirs: sshd from the system on a loopback port with a throw-away host key and user
// key, and the ssh client running the same command (started with our own spawner).
//
// (a) bulk output: `head -c <MG_BENCH_MB MiB> /dev/zero`, timed until the exit arrives;
// (b) 50 concurrent starts of `echo x`: time from the request to the first output byte,
//     p50 and p99;
// (c) during (b), the longest wait to take the manager's lock, sampled by a probe thread
//     every 100 microseconds (an upper bound of the lock's longest hold).
// Run as root, sshd needs "/run/sshd", which is created when missing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/termhost/exec/jobs.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "test/support/controller.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 50;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::uint64_t envNum(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

struct Ours {
  std::shared_ptr<Manager> m;
  testsupport::Controller ctl;
  ClientPtr c;
  std::mutex mu;
  std::map<std::uint32_t, Clock::time_point> first;
  std::map<std::uint32_t, std::uint64_t> bytes, acked;
  std::map<std::uint32_t, bool> done;
  std::jthread reader;

  Ours() {
    ManagerConfig cfg;
    cfg.Housekeeping = std::chrono::hours(1);
    cfg.MaxExecs = 64;
    cfg.SpawnEnv = PTYEnvSpawner({});
    ExecJobsConfig jc;
    jc.Spawn = startUnixExec;
    cfg.Features = {std::make_shared<ExecFeature>(
        ExecConfig{startUnixExec, "/bin/sh", std::make_shared<ExecJobTable>(jc)})};
    m = Manager::NewManager(std::move(cfg));
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    owner.Wallet = "0x1111111111111111111111111111111111111111";
    c = *Client::NewClientAs(m, "bench", ctl.sendFn(), owner);
    ClientPtr cl = c;
    ctl.bind([cl](const Frame& f) -> std::string {
      auto r = cl->HandleFrame(f);
      return r ? std::string() : r.error();
    });
    reader = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto f = ctl.next(100ms);
        if (!f || f->Type != kFrameExec || f->Payload.empty()) continue;
        const std::uint32_t id = f->Session;
        if (f->Payload[0] == kExecOpOutput) {
          std::uint64_t total;
          bool ack = false;
          {
            std::lock_guard lk(mu);
            first.emplace(id, Clock::now());
            total = bytes[id] += f->Payload.size() - 2;
            // Acknowledge every 64 KiB, so that the reader never waits on the starts.
            if (total - acked[id] >= 65536) {
              acked[id] = total;
              ack = true;
            }
          }
          if (ack) ctl.send(kFrameExec, 0, id, EncodeExecWindow(f->Payload[1], total));
        } else if (f->Payload[0] == kExecOpExit || f->Payload[0] == kExecOpKill) {
          std::lock_guard lk(mu);
          done[id] = true;
        }
      }
    });
  }
  ~Ours() {
    reader.request_stop();
    reader.join();
    c->Close();
    m->Stop();
    m->WaitTasks(20s);
  }
  void start(std::uint32_t id, const std::string& line) {
    ExecStart s;
    s.Flags = kExecFlagArgv;
    s.Args = {"/bin/sh", "-c", line};
    base::Bytes p{kExecOpStart};
    auto rec = EncodeExecStart(s);
    p.insert(p.end(), rec.begin(), rec.end());
    ctl.send(kFrameExec, 0, id, p);
  }
  bool waitDone(const std::vector<std::uint32_t>& ids, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lk(mu);
        if (std::all_of(ids.begin(), ids.end(), [&](auto id) { return done[id]; })) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

// Runs argv through our spawner and returns (seconds to first byte, seconds to the end,
// bytes of output).
struct RunTimes {
  double first = -1, total = -1;
  std::uint64_t bytes = 0;
};
RunTimes timed(const std::vector<std::string>& argv) {
  RunTimes r;
  ExecSpec s;
  s.Start.Flags = kExecFlagArgv;
  s.Start.Args = argv;
  s.Env = defaultBaseEnv();
  auto t0 = Clock::now();
  auto p = startUnixExec(s);
  if (!p) return r;
  auto out = (*p)->Output(1);
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = out->Read(buf);
    if (!n) break;
    if (r.bytes == 0) r.first = std::chrono::duration<double>(Clock::now() - t0).count();
    r.bytes += *n;
  }
  (*p)->Wait();
  r.total = std::chrono::duration<double>(Clock::now() - t0).count();
  (*p)->Release();
  return r;
}

}  // namespace

int main() {
  const std::uint64_t mb = envNum("MG_BENCH_MB", 1024);
  const std::string bulk = "head -c " + std::to_string(mb << 20) + " /dev/zero";
  testsupport::TempDir tmp;
  const std::string dir = tmp.str();

  // ---- Ours ----
  double oursMBs = 0, oursP50 = 0, oursP99 = 0, lockMaxUs = 0;
  {
    Ours o;
    auto t0 = Clock::now();
    o.start(1, bulk);
    bool ok = o.waitDone({1}, std::chrono::seconds(600));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok) oursMBs = static_cast<double>(o.bytes[1]) / (1 << 20) / secs;

    std::atomic<bool> probing{true};
    std::atomic<double> worst{0};
    std::thread probe([&] {
      while (probing) {
        auto a = Clock::now();
        { std::lock_guard lk(o.m->mu()); }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
        if (us > worst) worst = us;
        std::this_thread::sleep_for(100us);
      }
    });
    std::vector<std::uint32_t> ids;
    std::map<std::uint32_t, Clock::time_point> sent;
    std::vector<std::thread> starters;
    std::mutex sentMu;
    for (int i = 0; i < kStarts; ++i) ids.push_back(100 + i);
    for (auto id : ids) {
      starters.emplace_back([&, id] {
        {
          std::lock_guard lk(sentMu);
          sent[id] = Clock::now();
        }
        o.start(id, "echo x");
      });
    }
    for (auto& t : starters) t.join();
    o.waitDone(ids, std::chrono::seconds(60));
    probing = false;
    probe.join();
    std::vector<double> lat;
    for (auto id : ids) {
      std::lock_guard lk(o.mu);
      if (o.first.count(id))
        lat.push_back(std::chrono::duration<double, std::milli>(o.first[id] - sent[id]).count());
    }
    oursP50 = pct(lat, 0.5);
    oursP99 = pct(lat, 0.99);
    lockMaxUs = worst;
  }

  // ---- Theirs ----
  double sshMBs = 0, sshP50 = 0, sshP99 = 0;
  const std::string hostKey = dir + "/ssh_host_key", userKey = dir + "/user_key";
  timed({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey});
  timed({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", userKey});
  std::error_code ec;
  std::filesystem::copy_file(userKey + ".pub", dir + "/authorized_keys", ec);
  const int port = testsupport::freeLoopbackPort();
  {
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << hostKey
        << "\nAuthorizedKeysFile " << dir << "/authorized_keys\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile " << dir
        << "/sshd.pid\nPrintMotd no\nPrintLastLog no\nLogLevel ERROR\nMaxStartups 100\n"
        << "MaxSessions 100\n";
  }
  if (geteuid() == 0 && !std::filesystem::exists("/run/sshd")) {
    std::filesystem::create_directory("/run/sshd", ec);
    std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755), ec);
  }
  ExecSpec d;
  d.Start.Flags = kExecFlagArgv;
  d.Start.Args = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
  d.Env = defaultBaseEnv();
  auto sshd = startUnixExec(d);
  const std::vector<std::string> base = {"/usr/bin/ssh", "-q", "-i", userKey, "-p",
                                         std::to_string(port), "-o", "StrictHostKeyChecking=no",
                                         "-o", "UserKnownHostsFile=/dev/null", "-o",
                                         "BatchMode=yes", "-o", "LogLevel=ERROR", "127.0.0.1"};
  bool up = false;
  for (int i = 0; i < 100 && sshd && !up; ++i) {
    auto probe = base;
    probe.push_back("echo up");
    up = timed(probe).bytes > 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (up) {
    auto b = base;
    b.push_back(bulk);
    RunTimes r = timed(b);
    if (r.total > 0) sshMBs = static_cast<double>(r.bytes) / (1 << 20) / r.total;
    std::vector<double> lat(kStarts, -1);
    std::vector<std::thread> ts;
    for (int i = 0; i < kStarts; ++i)
      ts.emplace_back([&, i] {
        auto e = base;
        e.push_back("echo x");
        lat[i] = timed(e).first * 1000;
      });
    for (auto& t : ts) t.join();
    std::erase_if(lat, [](double v) { return v < 0; });
    sshP50 = pct(lat, 0.5);
    sshP99 = pct(lat, 0.99);
  } else {
    std::fprintf(stderr, "ssh: sshd did not answer\n");
  }
  if (sshd) {
    (*sshd)->KillTree();
    (*sshd)->Wait();
    (*sshd)->Release();
  }

  std::printf("bulk %llu MiB: exec %.1f MiB/s, ssh %.1f MiB/s (ratio %.2f)\n",
              static_cast<unsigned long long>(mb), oursMBs, sshMBs,
              sshMBs > 0 ? oursMBs / sshMBs : 0.0);
  std::printf("%d concurrent starts, first byte: exec p50 %.2f ms p99 %.2f ms, ssh p50 %.2f ms "
              "p99 %.2f ms\n",
              kStarts, oursP50, oursP99, sshP50, sshP99);
  std::printf("manager lock: longest wait during the starts %.0f us\n", lockMaxUs);
  return 0;
}
