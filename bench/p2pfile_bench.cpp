// File channel throughput: a put and a get of one file (MG_BENCH_MB MiB, default 256)
// with SHA-256 on both ends, next to scp over the same addresses.
//
// Ours: the host's file channel (the WebRTC stack, the request handling, a temporary
// file put in place) answering the page (file_page.js, a werift peer) at 198.18.0.2; the
// page hashes what it sends and receives, the host hashes while streaming.
// Theirs: scp to sshd from the system listening on 198.18.0.1, with a throw-away host
// key and user key, copying the same file up and back down.
// Both need the private network namespace: run it as root; it re-runs itself through
// test/netns_run.sh (as root inside, which sshd wants for its privilege separation).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "pkg/base/json.h"
#include "pkg/p2pfile/chan.h"
#include "pkg/p2pfile/ops.h"
#include "pkg/rtc/engine.h"
#include "test/support/netns.h"
#include "test/support/node_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace mossgate;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void randomFile(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
  }
}

std::string sha256sum(const fs::path& p) {
  const std::string cmd = "sha256sum '" + p.string() + "'";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Result {
  double put = 0, get = 0;  // MB/s
  bool ok = false;
};

Result ours(const fs::path& dir, const fs::path& src, std::size_t bytes) {
  Result res;
  auto eng = rtc::Engine::Start();
  if (!eng) {
    std::fprintf(stderr, "ours: no WebRTC stack: %s\n", eng.error().c_str());
    return res;
  }
  (*eng)->Warm();
  (*eng)->WaitWarm(30s);
  auto page = testsupport::NodePeer::start("file_page.js", {"--serve"});
  if (!page) {
    std::fprintf(stderr, "ours: no Node harness\n");
    return res;
  }
  auto call = [&](const base::Json& req, std::chrono::seconds limit = 60s) {
    auto j = testsupport::controllerCall(**page, req, limit);
    return j ? *j : base::Json::object();
  };
  const fs::path host = dir / "host";
  fs::create_directory(host);
  auto env = std::make_shared<p2pfile::Env>();
  env->Engine = *eng;
  env->LocalAddresses = [] { return std::vector<std::string>{"198.18.0.1"}; };
  env->Home = host.string();
  env->Requests = p2pfile::onMessage;
  // Under load the host's stack at times never reports the page's data channel: such
  // a channel is closed and offered anew.
  std::shared_ptr<p2pfile::p2pChan> ch;
  for (int attempt = 0; attempt < 3 && !ch; ++attempt) {
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto answer = std::make_shared<std::string>();
    auto c = p2pfile::p2pChan::New(
        1,
        [mu, cv, answer](base::Bytes b) {
          std::lock_guard lk(*mu);
          if (!b.empty() && b[0] == p2pfile::kSubAnswer) answer->assign(b.begin() + 1, b.end());
          cv->notify_all();
        },
        [](std::string) {}, [](bool) {}, "bench", env);
    c->Start(call({{"op", "offer"}}).value("sdp", ""));
    {
      std::unique_lock lk(*mu);
      if (!cv->wait_for(lk, 30s, [&] { return !answer->empty(); })) {
        std::fprintf(stderr, "ours: no answer\n");
        return res;
      }
    }
    call({{"op", "answer"}, {"sdp", base::Json::parse(*answer).value("sdp", "")}});
    call({{"op", "waitOpen"}, {"timeoutMs", 30000}});
    for (int i = 0; i < 1000 && !c->opened(); ++i) std::this_thread::sleep_for(10ms);
    if (c->opened()) {
      ch = c;
    } else {
      c->Close("bench", false);
      call({{"op", "close"}});
    }
  }
  if (!ch) {
    std::fprintf(stderr, "ours: the host never took the data channel\n");
    return res;
  }
  const std::chrono::seconds limit(600);
  auto t0 = Clock::now();
  base::Json put = call({{"op", "put"}, {"from", src.string()}, {"name", "up.bin"}, {"timeoutMs", 590000}}, limit);
  const double putS = secondsSince(t0);
  t0 = Clock::now();
  base::Json get = call({{"op", "get"}, {"path", (host / "up.bin").string()}, {"to", (dir / "down.bin").string()},
                         {"timeoutMs", 590000}},
                        limit);
  const double getS = secondsSince(t0);
  ch->Close("bench", false);
  env->Tasks.Wait();
  const std::string want = sha256sum(src);
  if (!put["end"].value("done", false) || sha256sum(host / "up.bin") != want ||
      get["end"].value("sha256", "") != want || sha256sum(dir / "down.bin") != want) {
    std::fprintf(stderr, "ours: transfer failed: put %s get %s\n", put.dump().c_str(), get.dump().c_str());
    return res;
  }
  res.put = static_cast<double>(bytes) / 1e6 / putS;
  res.get = static_cast<double>(bytes) / 1e6 / getS;
  res.ok = true;
  return res;
}

Result theirs(const fs::path& dir, const fs::path& src, std::size_t bytes) {
  Result res;
  const std::string hostKey = (dir / "ssh_host_key").string(), userKey = (dir / "user_key").string();
  run("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + hostKey);
  run("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + userKey);
  std::error_code ec;
  fs::copy_file(userKey + ".pub", dir / "authorized_keys", ec);
  {
    std::ofstream cfg(dir / "sshd_config");
    cfg << "Port 2222\nListenAddress 198.18.0.1\nHostKey " << hostKey << "\nAuthorizedKeysFile " << dir.string()
        << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
        << "StrictModes no\nPermitRootLogin prohibit-password\nPidFile " << dir.string()
        << "/sshd.pid\nLogLevel ERROR\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
  }
  if (geteuid() == 0 && !fs::exists("/run/sshd")) {
    fs::create_directory("/run/sshd", ec);
    fs::permissions("/run/sshd", fs::perms(0755), ec);
  }
  const pid_t sshd = ::fork();
  if (sshd == 0) {
    const std::string cfg = (dir / "sshd_config").string();
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string common =
      "-q -i " + userKey + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes";
  const std::string opts = common + " -P 2222";
  const std::string remote = "root@198.18.0.1:";
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = run("/usr/bin/ssh " + common + " -p 2222 root@198.18.0.1 true 2>/dev/null") == 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (up) {
    auto t0 = Clock::now();
    const int a = run("/usr/bin/scp " + opts + " '" + src.string() + "' " + remote + "'" + (dir / "scp_up.bin").string() + "'");
    const double putS = secondsSince(t0);
    t0 = Clock::now();
    const int b = run("/usr/bin/scp " + opts + " " + remote + "'" + (dir / "scp_up.bin").string() + "' '" +
                      (dir / "scp_down.bin").string() + "'");
    const double getS = secondsSince(t0);
    const std::string want = sha256sum(src);
    if (a == 0 && b == 0 && sha256sum(dir / "scp_down.bin") == want) {
      res.put = static_cast<double>(bytes) / 1e6 / putS;
      res.get = static_cast<double>(bytes) / 1e6 / getS;
      res.ok = true;
    } else {
      std::fprintf(stderr, "scp: copy failed (%d, %d)\n", a, b);
    }
  } else {
    std::fprintf(stderr, "scp: sshd did not answer\n");
  }
  if (sshd > 0) {
    ::kill(sshd, SIGTERM);
    ::waitpid(sshd, nullptr, 0);
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (!testsupport::inNetns()) {
    if (geteuid() != 0) {
      std::fprintf(stderr, "p2pfile_bench: run as root (it needs a private network namespace)\n");
      return 1;
    }
    const std::string script = std::string(build::kSourceDir) + "/test/netns_run.sh";
    std::vector<char*> args{const_cast<char*>(script.c_str())};
    std::string self = fs::read_symlink("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("MG_NETNS_USER", "root", 0);
    ::execv(script.c_str(), args.data());
    std::perror("exec netns_run.sh");
    return 1;
  }
  std::size_t mb = 256;
  if (const char* e = std::getenv("MG_BENCH_MB")) mb = std::strtoull(e, nullptr, 10);
  const std::size_t bytes = mb << 20;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("mg-p2pfile-bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "src.bin";
  randomFile(src, bytes);

  const Result a = ours(dir, src, bytes);
  const Result b = theirs(dir, src, bytes);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("put %zu MiB: file channel %.1f MB/s, scp %.1f MB/s (ratio %.2f)\n", mb, a.put, b.put,
              b.put > 0 ? a.put / b.put : 0.0);
  std::printf("get %zu MiB: file channel %.1f MB/s, scp %.1f MB/s (ratio %.2f)\n", mb, a.get, b.get,
              b.get > 0 ? a.get / b.get : 0.0);
  return a.ok && b.ok ? 0 : 1;
}
