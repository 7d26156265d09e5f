// Relay path throughput and keystroke latency, next to ssh on the same workload.
//
// Ours: a connector registered on the harness relay (Node), a session manager with a
// login shell on a pseudo-terminal, and the harness controller (Node) that reaches the
// host through the relay's "/connect", authenticates as the owner and acknowledges
// every data frame at once: every byte crosses the end-to-end record layer and the
// relay twice over WebSockets on loopback.
// Theirs: sshd from the system, started here on a loopback port with a throw-away host
// key and user key, and the ssh client with a remote pseudo-terminal (-tt).
//
// (a) `cat` of a 100 MB file with terminal echo off, timed until its last byte arrives,
//     next to the same file through a bare pseudo-terminal (`script -qc cat`). Goal: the
//     throughput delivered to the controller at least 0.9 × the bare pseudo-terminal's;
// (b) keystroke echo round trip: one key typed, time until its echo arrives; p50 and p99.
//     Goal: p50 within 250 µs of ssh's. Every path first types MG_BENCH_WARMUP keys that
//     are not timed: the harness's relay and controller run on Node, whose compiler needs
//     a few thousand messages before their code runs at full speed (a short run measures
//     the harness warming up more than the host).
// During (a) the CPU of each side of the relay path is printed (this process, which is
// the host, and the two Node programs), so that a run shows which one holds it back.
// (c) the floor of the relay path: the same relay and controller, with a host side that
//     pairs its accept connection and sends every message back at once (no end-to-end
//     layer, no session), timed as in (b) with messages of a keystroke record's size.
//     The echo of (b) less this floor is what the host itself adds.
// (d) admission: from the controller's first auth record to the first byte of a new
//     shell's output, for the owner (an owner ticket and wallet signature) and for a
//     one-time-code client (a code ticket, then the CPace exchange with the code-mode
//     authorizer over a real "code.json"), interleaved in one run. Goal: the code
//     client's p50 within one record round trip (the floor of (c)) plus 1 ms of the
//     owner's. MG_BENCH_ONLY=admission runs only (c) and (d); MG_BENCH_ADMISSIONS sets
//     the rounds of each (default 40).
// Everything lives in a private temporary folder; sshd and the harness are stopped at
// the end. Environment: MG_BENCH_MB (file size, default 100), MG_BENCH_KEYS (timed
// keystrokes, default 2000), MG_BENCH_WARMUP (untimed keystrokes before them, default
// 5000). Run as root, sshd needs its privilege separation folder "/run/sshd", which is
// created (empty, mode 0755, as the system's service does) when it is missing; run as
// an ordinary user, sshd can hand out a terminal only where the user may take
// ownership of new pseudo-terminals.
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/deskhost/codemode/authorizer.h"
#include "pkg/deskhost/codemode/files.h"
#include "pkg/termhost/access/code_term.h"
#include "pkg/termhost/access/devices.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/relay/connector.h"
#include "pkg/termhost/relay/issuer.h"
#include "pkg/termhost/relay/session.h"
#include "pkg/termhost/runtime/code_gate.h"
#include "pkg/termhost/session/sessions.h"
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
constexpr auto kWorkloadLimit = 180s;

struct Result {
  double mbPerSec = 0;   // file size over the time until the output after it arrived
  double delivered = 0;  // share of cat's terminal output that reached the controller
  double p50us = 0;
  double p99us = 0;
  bool ok = false;
  // Through the relay: CPU used during the cat, in % of one core, by this process (the
  // host side: manager, connector, relay session), the relay and the controller (both
  // Node). A side near 100% is the one that holds the throughput back.
  double hostCpu = 0, relayCpu = 0, controllerCpu = 0;
};

// CPU seconds (user + system, all threads) of a process so far; 0 when unreadable.
double cpuSecs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; in >> w;) fields.push_back(w);
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the file: the 12th and 13th after the name.
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}


std::uint64_t envNum(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  auto n = std::strtoull(v, nullptr, 10);
  return n > 0 ? n : def;
}

// Keystrokes typed before the timed ones on every path (MG_BENCH_WARMUP).
int warmupKeys() {
  static const int n = static_cast<int>(envNum("MG_BENCH_WARMUP", 5000));
  return n;
}

// The round trips of the timed keystrokes: all but the first warmupKeys() of rtt.
std::vector<double> timedPart(std::vector<double> rtt) {
  const auto warm = static_cast<std::ptrdiff_t>(std::min<std::size_t>(rtt.size(), static_cast<std::size_t>(warmupKeys())));
  rtt.erase(rtt.begin(), rtt.begin() + warm);
  return rtt;
}

// ---- Through the relay ---------------------------------------------------------------

// A connector for this host identity, registered on the harness relay, whose relay
// sessions run main; null when it could not start or did not register (then stopped).
std::unique_ptr<termhost::Connector> startConnector(testsupport::Harness& h, const termhost::Identity& id,
                                                    termhost::DeviceStore& devices,
                                                    std::shared_ptr<termhost::Manager> m,
                                                    termhost::SessionBody main,
                                                    termhost::CodeAuth* code = nullptr) {
  auto src = termhost::NewLocalIssuerSource(h.url("issuer"), kDevice, h.owner(), id.PublicB64());
  auto tk = base::decodeBase64Strict(h.ticketPublicKey(), base::Base64::Std);
  if (!src || !tk) return nullptr;
  termhost::ConnectorConfig cc;
  cc.Devices = &devices;
  cc.DeviceID = kDevice;
  cc.TicketPublicKey = *tk;
  cc.Identity = &id;
  const std::string owner = h.owner();
  cc.LocalWallet = [owner] { return owner; };
  cc.Policy = [] { return std::string(); };
  cc.Tickets = std::shared_ptr<termhost::TicketSource>(std::move(*src));
  cc.Sessions = std::move(m);
  cc.Audit = [](std::string_view) {};
  cc.SessionMain = std::move(main);
  cc.Code = code;
  auto conn = termhost::Connector::NewConnector(std::move(cc));
  conn->Start();
  if (h.waitEvent("relay.registered", Json{{"device", kDevice}}, 20s)) return conn;
  conn->Stop();
  return nullptr;
}

Json call(testsupport::NodePeer& peer, const Json& req, bool& ok) {
  auto j = testsupport::controllerCall(peer, req, std::chrono::duration_cast<std::chrono::milliseconds>(kWorkloadLimit));
  if (!j) {
    std::fprintf(stderr, "%s: %s\n", req.value("op", "").c_str(), j.error().c_str());
    ok = false;
    return Json::object();
  }
  return *j;
}

Result runRelay(const std::string& file, std::uint64_t fileBytes, std::uint64_t termBytes, int keys) {
  Result res;
  auto h = testsupport::Harness::start(testsupport::HarnessOptions::relayDirect(kOwnerKey, kTicketSeed));
  if (!h) {
    std::fprintf(stderr, "harness: %s\n", h.error().c_str());
    return res;
  }
  auto id = termhost::GenerateIdentity();
  if (!id) return res;

  termhost::ManagerConfig mc;
  mc.SpawnEnv = termhost::PTYEnvSpawner({"PS1=$ "});
  mc.Audit = [](std::string_view) {};
  auto m = termhost::Manager::NewManager(std::move(mc));
  termhost::DeviceStore devices;
  auto conn = startConnector(**h, *id, devices, m, termhost::sessionMain);
  if (!conn) {
    std::fprintf(stderr, "relay: the host did not register\n");
    m->Stop();
    return res;
  }

  auto peer = testsupport::NodePeer::start("controller_cli.js", {"--serve"});
  if (peer) {
    bool ok = true;
    auto& p = **peer;
    call(p, {{"op", "connect"}, {"relay", (*h)->url("relay")}, {"device", kDevice}, {"hostKey", id->PublicB64()}}, ok);
    Json a = ok ? call(p, {{"op", "auth"}, {"ownerKey", kOwnerKey}, {"ticketSeed", kTicketSeed}}, ok) : Json();
    if (ok && !a["reply"].value("ok", false)) ok = false;
    Json s = ok ? call(p, {{"op", "open"}, {"name", "bench"}, {"cols", 200}, {"rows", 50}}, ok) : Json();
    const std::uint32_t sid = s.value("session", 0u);
    if (ok) {
      call(p, {{"op", "keepOutput"}, {"on", false}}, ok);
      call(p, {{"op", "input"}, {"session", sid}, {"data", "stty -echo; echo READY-$((1+1))\n"}}, ok);
      call(p, {{"op", "waitOutput"}, {"session", sid}, {"match", "READY-2"}}, ok);
      std::this_thread::sleep_for(300ms);
    }
    if (ok) {
      const double host0 = cpuSecs(getpid()), relay0 = cpuSecs((*h)->pid()), ctl0 = cpuSecs(p.pid());
      const auto t0 = Clock::now();
      Json r = call(p,
                    {{"op", "runMarker"},
                     {"session", sid},
                     {"command", "cat " + file + "; echo BENCH-DO''NE\n"},
                     {"marker", "BENCH-DONE"},
                     {"timeoutMs", std::chrono::milliseconds(kWorkloadLimit).count()}},
                    ok);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      res.hostCpu = 100 * (cpuSecs(getpid()) - host0) / secs;
      res.relayCpu = 100 * (cpuSecs((*h)->pid()) - relay0) / secs;
      res.controllerCpu = 100 * (cpuSecs(p.pid()) - ctl0) / secs;
      const double ms = r.value("ms", 0.0);
      if (ok && ms > 0) {
        res.mbPerSec = static_cast<double>(fileBytes) / (1 << 20) / (ms / 1000);
        res.delivered = static_cast<double>(r.value("bytes", 0ull)) / static_cast<double>(termBytes);
      }
      Json st = call(p, {{"op", "stats"}}, ok);
      if (ok && st.value("frames", 0ull) > 0)
        std::fprintf(stderr, "relay: %llu frames, %.0f payload bytes per frame\n",
                     static_cast<unsigned long long>(st.value("frames", 0ull)),
                     static_cast<double>(st.value("payloadBytes", 0ull)) / st.value("frames", 1ull));
    }
    if (ok) {
      call(p, {{"op", "input"}, {"session", sid}, {"data", "stty echo; echo KEYS-$((2+2))\n"}}, ok);
      call(p, {{"op", "keepOutput"}, {"on", true}}, ok);
      call(p, {{"op", "waitOutput"}, {"session", sid}, {"match", "KEYS-4"}}, ok);
      std::this_thread::sleep_for(300ms);
      Json e = call(p, {{"op", "echo"}, {"session", sid}, {"keys", keys + warmupKeys()}}, ok);
      std::vector<double> rtt;
      if (ok)
        for (const auto& v : e["us"]) rtt.push_back(v.get<double>());
      rtt = timedPart(std::move(rtt));
      res.p50us = pct(rtt, 0.5);
      res.p99us = pct(rtt, 0.99);
      res.ok = ok && static_cast<int>(rtt.size()) == keys && res.mbPerSec > 0;
    }
    call(p, {{"op", "close"}}, ok);
  } else {
    std::fprintf(stderr, "controller: %s\n", peer.error().c_str());
  }
  peer = std::unexpected(std::string());
  conn->Stop();
  m->Stop();
  return res;
}

// ---- The relay path's floor ------------------------------------------------------------

// The host side of the floor: pairs the accept connection and returns every message.
void echoSession(termhost::Connector& c, std::shared_ptr<termhost::relaySession> rs,
                 const termhost::OpenMessage& open) {
  auto ws = c.dial(open.relayURL + "/accept");
  if (!ws || !rs->setConn(*ws)) return;
  if (c.writeJSON(**ws, Json{{"t", "accept"}, {"sid", open.sid}, {"key", open.key}})) {
    auto paired = (*ws)->read(Clock::now() + 20s);
    while (paired) {
      auto m = (*ws)->read(net::kNoDeadline);
      if (!m || !(*ws)->send(m->type, m->data, Clock::now() + 20s)) break;
    }
  }
  rs->markDone();
  rs->closeWS(1000);
}

// p50 and p99 of the floor's round trips; zeros when it could not run.
std::pair<double, double> runFloor(int keys) {
  auto h = testsupport::Harness::start(testsupport::HarnessOptions::relayDirect(kOwnerKey, kTicketSeed));
  if (!h) return {0, 0};
  auto id = termhost::GenerateIdentity();
  if (!id) return {0, 0};
  termhost::ManagerConfig mc;
  mc.Audit = [](std::string_view) {};
  auto m = termhost::Manager::NewManager(std::move(mc));
  termhost::DeviceStore devices;
  auto conn = startConnector(**h, *id, devices, m, echoSession);
  std::vector<double> rtt;
  if (conn) {
    if (auto peer = testsupport::NodePeer::start("controller_cli.js", {"--serve"})) {
      bool ok = true;
      auto& p = **peer;
      call(p, {{"op", "connect"}, {"relay", (*h)->url("relay")}, {"device", kDevice}, {"hostKey", id->PublicB64()},
               {"handshake", false}}, ok);
      Json e = ok ? call(p, {{"op", "rawEcho"}, {"count", keys + warmupKeys()}}, ok) : Json();
      if (ok)
        for (const auto& v : e["us"]) rtt.push_back(v.get<double>());
      rtt = timedPart(std::move(rtt));
      call(p, {{"op", "close"}}, ok);
    }
  }
  if (conn) conn->Stop();
  m->Stop();
  if (static_cast<int>(rtt.size()) != keys) return {0, 0};
  return {pct(rtt, 0.5), pct(rtt, 0.99)};
}

// ---- Admission: the owner and a one-time-code client -------------------------------------

struct Admission {
  std::vector<double> ownerUs, codeUs;          // auth record sent .. first shell byte
  std::vector<double> ownerAuthUs, codeAuthUs;  // auth record sent .. the host's admission
  std::vector<double> gateUs;           // the host's own code work: BeginTerm plus finish
  bool ok = false;
};

// The code gate, timed: how long the host spends in the exchange's two steps.
class timedGate final : public termhost::CodeGate {
 public:
  explicit timedGate(std::shared_ptr<termhost::CodeGate> g) : g_(std::move(g)) {}
  termhost::CodeBegin BeginTerm(base::ByteView clientMsg, base::ByteView ci, base::ByteView th,
                                std::string_view wallet) override {
    const auto t0 = Clock::now();
    termhost::CodeBegin b = g_->BeginTerm(clientMsg, ci, th, wallet);
    const double begin = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (b.finish) {
      b.finish = [this, begin, finish = std::move(b.finish)](const base::ContextPtr& ctx, base::ByteView tag,
                                                              std::string_view who) {
        const auto t1 = Clock::now();
        termhost::CodeFinish f = finish(ctx, tag, who);
        std::lock_guard lk(mu_);
        us.push_back(begin + std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
        return f;
      };
    }
    return b;
  }
  bool TermAllowed() override { return g_->TermAllowed(); }
  std::uint64_t TermGen() override { return g_->TermGen(); }
  void TermSessionStarted() override { g_->TermSessionStarted(); }
  std::vector<double> taken() {
    std::lock_guard lk(mu_);
    return us;
  }

 private:
  std::shared_ptr<termhost::CodeGate> g_;
  std::mutex mu_;
  std::vector<double> us;
};

Admission runAdmission(const std::string& dir, int rounds) {
  namespace codemode = deskhost::codemode;
  Admission res;
  auto h = testsupport::Harness::start(testsupport::HarnessOptions::relayDirect(kOwnerKey, kTicketSeed));
  if (!h) return res;
  auto id = termhost::GenerateIdentity();
  if (!id) return res;
  const std::string owner = (*h)->owner();
  const std::string codeDir = dir + "/code";
  auto rotated = codemode::Rotate(codeDir);
  if (!rotated) {
    std::fprintf(stderr, "admission: %s\n", rotated.error().c_str());
    return res;
  }
  // The code-mode authorizer as the daemon builds it; only the root-owned owner pin and
  // switch are read from memory.
  auto a = std::make_shared<codemode::Authorizer>();
  a->DeviceID = kDevice;
  a->Dir = codeDir;
  a->SwitchRead = [] { return std::expected<codemode::Switch, std::string>(codemode::Switch{kDevice, true, false, true}); };
  a->Pin = [owner] { return deskhost::ownerpin::ReadResult(deskhost::ownerpin::Pin{kDevice, base::lowerASCII(owner)}); };
  a->PairedWallet = [owner] { return owner; };
  a->OwnerWallet = [owner] { return base::lowerASCII(owner); };
  termhost::CodeAuth code;
  code.Euid = [] { return 1000u; };  // a user's daemon, whoever runs the benchmark
  auto timed = std::make_shared<timedGate>(std::make_shared<termhost::CodeModeGate>(a));
  code.SetGate(timed);

  termhost::ManagerConfig mc;
  mc.SpawnEnv = termhost::PTYEnvSpawner({"PS1=$ "});
  mc.Audit = [](std::string_view) {};
  auto m = termhost::Manager::NewManager(std::move(mc));
  termhost::DeviceStore devices;
  auto conn = startConnector(**h, *id, devices, m, termhost::sessionMain, &code);
  if (!conn) {
    m->Stop();
    return res;
  }
  auto peer = testsupport::NodePeer::start("controller_cli.js", {"--serve"});
  bool ok = static_cast<bool>(peer);
  const std::string codeText = rotated->Code;
  // One admission of controller c: connected (not timed), then the auth record, the
  // shell's open and its first output; the shell is ended afterwards.
  auto admit = [&](const std::string& c, bool asCode) -> std::pair<double, double> {
    auto& p = **peer;
    call(p, {{"op", "connect"}, {"c", c}, {"relay", (*h)->url("relay")}, {"device", kDevice},
             {"hostKey", id->PublicB64()}, {"handshake", true}}, ok);
    if (!ok) return {0, 0};
    const auto t0 = Clock::now();
    Json r = asCode ? call(p, {{"op", "codeAuth"}, {"c", c}, {"ticketSeed", kTicketSeed}, {"code", codeText}}, ok)
                    : call(p, {{"op", "auth"}, {"c", c}, {"ownerKey", kOwnerKey}, {"ticketSeed", kTicketSeed}}, ok);
    if (!ok || !r["reply"].value("ok", false)) {
      std::fprintf(stderr, "admission: %s refused: %s\n", asCode ? "code" : "owner", r.dump().c_str());
      ok = false;
      return {0, 0};
    }
    const double authUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    const std::uint32_t sid = call(p, {{"op", "open"}, {"c", c}, {"name", c}}, ok).value("session", 0u);
    call(p, {{"op", "waitBytes"}, {"c", c}, {"session", sid}, {"count", 1}}, ok);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    call(p, {{"op", "input"}, {"c", c}, {"session", sid}, {"data", "exit\n"}}, ok);
    call(p, {{"op", "closeNote"}, {"c", c}, {"session", sid}}, ok);
    call(p, {{"op", "close"}, {"c", c}}, ok);
    return {authUs, us};
  };
  for (int i = 0; i < rounds + 3 && ok; ++i) {
    const auto [oa, o] = admit("o" + std::to_string(i), false);
    const auto [ka, k] = admit("k" + std::to_string(i), true);
    if (i >= 3) {  // the first rounds warm the Node peers up
      res.ownerAuthUs.push_back(oa);
      res.ownerUs.push_back(o);
      res.codeAuthUs.push_back(ka);
      res.codeUs.push_back(k);
    }
  }
  res.gateUs = timed->taken();
  if (res.gateUs.size() > 3) res.gateUs.erase(res.gateUs.begin(), res.gateUs.begin() + 3);
  res.ok = ok && static_cast<int>(res.codeUs.size()) == rounds;
  peer = std::unexpected(std::string());
  conn->Stop();
  code.SetGate(nullptr);
  m->Stop();
  return res;
}

// ---- Through ssh ---------------------------------------------------------------------

// Reads a child's output, counting bytes and keeping a tail.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(1 << 20) {}
  template <typename Pred>
  bool until(Pred pred, Clock::time_point deadline) {
    for (;;) {
      if (pred()) return true;
      auto now = Clock::now();
      if (now >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (poll(&p, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) continue;
      ssize_t n = read(fd_, buf_.data(), buf_.size());
      if (n <= 0) return false;
      bytes += static_cast<std::uint64_t>(n);
      const auto keep = static_cast<std::size_t>(std::min<ssize_t>(n, 4096));
      tail.append(buf_.data() + (n - static_cast<ssize_t>(keep)), keep);
      if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
    }
  }
  void drain(std::chrono::milliseconds d) { until([] { return false; }, Clock::now() + d); }
  std::uint64_t bytes = 0;
  std::string tail;

 private:
  int fd_;
  std::vector<char> buf_;
};

bool writeAll(int fd, const std::string& s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

Result runSsh(const std::string& dir, const std::string& file, std::uint64_t fileBytes, std::uint64_t termBytes,
              int keys) {
  Result res;
  const std::string hostKey = dir + "/ssh_host_key", userKey = dir + "/user_key";
  if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey}, true) != 0 ||
      run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", userKey}, true) != 0) {
    std::fprintf(stderr, "ssh: ssh-keygen failed\n");
    return res;
  }
  std::filesystem::copy_file(userKey + ".pub", dir + "/authorized_keys");
  const int port = testsupport::freeLoopbackPort();
  {
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << hostKey
        << "\nAuthorizedKeysFile " << dir << "/authorized_keys\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile " << dir << "/sshd.pid\n"
        << "PermitUserEnvironment no\nPrintMotd no\nPrintLastLog no\nBanner none\nLogLevel ERROR\n";
  }
  if (geteuid() == 0 && !std::filesystem::exists("/run/sshd")) {
    std::error_code ec;
    std::filesystem::create_directory("/run/sshd", ec);
    std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755), ec);
  }
  Child sshd = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"});
  if (sshd.pid < 0) {
    std::fprintf(stderr, "ssh: cannot start sshd\n");
    return res;
  }
  // sshd is ready when it accepts a command.
  const std::vector<std::string> sshBase = {"ssh", "-q", "-i", userKey, "-p", std::to_string(port),
                                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                            "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "127.0.0.1"};
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::vector<std::string> probe = sshBase;
    probe.push_back("true");
    up = run(probe, true) == 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "ssh: sshd did not answer\n");
    stop(sshd);
    return res;
  }
  std::vector<std::string> argv = sshBase;
  argv.insert(argv.begin() + 1, "-tt");
  argv.push_back("PS1='$ ' exec /bin/sh -l");
  Child ssh = spawn(argv, true);
  if (ssh.pid >= 0) {
    Reader rd(ssh.out);
    writeAll(ssh.in, "stty cols 200 rows 50 -echo; echo READY-$((1+1))\n");
    bool ok = rd.until([&] { return rd.tail.find("READY-2") != std::string::npos; }, Clock::now() + 20s);
    rd.drain(300ms);
    if (ok) {
      const std::uint64_t before = rd.bytes;
      auto t0 = Clock::now();
      writeAll(ssh.in, "cat " + file + "; echo BENCH-DO''NE\n");
      ok = rd.until([&] { return rd.tail.find("BENCH-DONE") != std::string::npos; }, t0 + kWorkloadLimit);
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (ok) {
        res.mbPerSec = static_cast<double>(fileBytes) / (1 << 20) / secs;
        res.delivered = static_cast<double>(rd.bytes - before) / static_cast<double>(termBytes);
      }
    }
    if (ok) {
      writeAll(ssh.in, "stty echo; echo KEYS-$((2+2))\n");
      ok = rd.until([&] { return rd.tail.find("KEYS-4") != std::string::npos; }, Clock::now() + 20s);
      rd.drain(300ms);
    }
    std::vector<double> rtt;
    for (int i = 0; i < keys + warmupKeys() && ok; ++i) {
      const std::uint64_t before = rd.bytes;
      auto k0 = Clock::now();
      writeAll(ssh.in, "x");
      if (!rd.until([&] { return rd.bytes > before; }, k0 + 5s)) break;
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - k0).count());
    }
    rtt = timedPart(std::move(rtt));
    res.p50us = pct(rtt, 0.5);
    res.p99us = pct(rtt, 0.99);
    res.ok = ok && static_cast<int>(rtt.size()) == keys;
    stop(ssh);
  }
  stop(sshd);
  return res;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir dir;
  const std::uint64_t mb = envNum("MG_BENCH_MB", 100);
  const int keys = static_cast<int>(envNum("MG_BENCH_KEYS", 2000));
  const std::string file = dir.str() + "/big.txt";
  const bool admissionOnly = std::getenv("MG_BENCH_ONLY") && std::string(std::getenv("MG_BENCH_ONLY")) == "admission";
  std::uint64_t fileBytes = 0;
  const auto made = makeFile(file, admissionOnly ? 1 : mb);
  fileBytes = made.fileBytes;
  const std::uint64_t termBytes = made.termBytes;
  setenv("HOME", dir.str().c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1);
  setenv("MOSSGATE_HOST_DIR", dir.str().c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);

  std::fprintf(stderr, "running the relay path's floor...\n");
  const auto [floor50, floor99] = runFloor(keys);
  std::fprintf(stderr, "running admissions...\n");
  const Admission adm = runAdmission(dir.str(), static_cast<int>(envNum("MG_BENCH_ADMISSIONS", 40)));
  auto admissionRows = [&, floor50 = floor50] {
    if (!adm.ok) {
      std::printf("admission: (incomplete)\n");
      return;
    }
    const double o50 = pct(adm.ownerUs, 0.5), k50 = pct(adm.codeUs, 0.5);
    const double oa50 = pct(adm.ownerAuthUs, 0.5), ka50 = pct(adm.codeAuthUs, 0.5);
    std::printf("admission (%zu each), auth record to the host's answer: owner p50 %.0f us p99 %.0f us; "
                "code p50 %.0f us p99 %.0f us\n",
                adm.codeUs.size(), oa50, pct(adm.ownerAuthUs, 0.99), ka50, pct(adm.codeAuthUs, 0.99));
    std::printf("admission, auth record to the first shell byte: owner p50 %.0f us p99 %.0f us; "
                "code p50 %.0f us p99 %.0f us (ratio %.2fx)\n",
                o50, pct(adm.ownerUs, 0.99), k50, pct(adm.codeUs, 0.99), k50 / o50);
    std::printf("the host's own code work (key exchange, code and state files): p50 %.0f us, p99 %.0f us\n",
                pct(adm.gateUs, 0.5), pct(adm.gateUs, 0.99));
    std::printf("ratio code/owner to the answer: p50 %.2fx (%+.0f us; goal <= one record round trip %.0f us + "
                "1000 us: %s)\n",
                ka50 / oa50, ka50 - oa50, floor50, floor50 > 0 && ka50 - oa50 <= floor50 + 1000 ? "met" : "missed");
  };
  if (admissionOnly) {
    if (floor50 > 0) std::printf("relay path floor: p50 %.1f us, p99 %.1f us\n", floor50, floor99);
    admissionRows();
    return adm.ok ? 0 : 1;
  }
  std::fprintf(stderr, "running through the relay...\n");
  Result ours = runRelay(file, fileBytes, termBytes, keys);
  std::fprintf(stderr, "running through a bare pseudo-terminal...\n");
  Result raw;
  raw.mbPerSec = rawPtyCat(file, fileBytes);
  raw.delivered = 1;
  raw.ok = raw.mbPerSec > 0;
  std::fprintf(stderr, "running through ssh...\n");
  Result theirs = runSsh(dir.str(), file, fileBytes, termBytes, keys);

  std::printf("workload: cat of %llu MB; %d keystrokes timed after %d untimed\n", static_cast<unsigned long long>(mb),
              keys, warmupKeys());
  // "MB/s" is the file size over the time until the output after cat arrived; the
  // session keeps a bounded scrollback, so a controller slower than cat gets a gap and
  // "delivered" shows how much of cat's output it was shown, at what rate.
  std::printf("%-8s %10s %12s %16s %12s %12s %s\n", "", "MB/s", "delivered %", "delivered MB/s", "echo p50 us",
              "echo p99 us", "");
  auto row = [](const char* name, const Result& r) {
    std::printf("%-8s %10.1f %12.1f %16.1f %12.1f %12.1f %s\n", name, r.mbPerSec, 100 * r.delivered,
                r.mbPerSec * r.delivered, r.p50us, r.p99us, r.ok ? "" : "(incomplete)");
  };
  row("relay", ours);
  row("raw pty", raw);
  row("ssh", theirs);
  if (ours.mbPerSec > 0)
    std::printf("CPU during the relay cat, %% of one core: host %.0f%%, relay (Node) %.0f%%, controller (Node) %.0f%%\n",
                ours.hostCpu, ours.relayCpu, ours.controllerCpu);
  const double dOurs = ours.mbPerSec * ours.delivered;
  if (ours.ok && raw.ok)
    std::printf("ratio relay/raw pty: delivered throughput %.2fx (goal >= 0.90: %s)\n", dOurs / raw.mbPerSec,
                dOurs >= 0.9 * raw.mbPerSec ? "met" : "missed");
  if (ours.ok && theirs.ok) {
    const double dTheirs = theirs.mbPerSec * theirs.delivered;
    std::printf("ratio relay/ssh: throughput %.2fx (delivered %.2fx), echo p50 %.2fx (%+.0f us, goal <= +250 us: %s), "
                "echo p99 %.2fx\n",
                ours.mbPerSec / theirs.mbPerSec, dOurs / dTheirs, ours.p50us / theirs.p50us,
                ours.p50us - theirs.p50us, ours.p50us - theirs.p50us <= 250 ? "met" : "missed",
                ours.p99us / theirs.p99us);
  }
  if (floor50 > 0) {
    std::printf("relay path floor (the harness relay and controller, a host that returns each message): "
                "p50 %.1f us, p99 %.1f us\n", floor50, floor99);
    if (ours.ok)
      std::printf("added by the host: echo p50 %.1f us over the floor (ssh's whole echo p50: %.1f us)\n",
                  ours.p50us - floor50, theirs.p50us);
  }
  admissionRows();
  return ours.ok && raw.ok && theirs.ok && adm.ok ? 0 : 1;
}
