#include "test/support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "build_config.h"
#include "platform/subprocess.h"

extern char** environ;

namespace mossgate::testsupport {

namespace {

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs a program to its end with stdin from /dev/null and its output discarded;
// returns its exit status (-1 when it could not run).
int runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool matches(const base::Json& ev, const std::string& name, const base::Json& match) {
  if (!ev.is_object() || !ev.contains("ev") || ev["ev"] != name) return false;
  for (const auto& [k, v] : match.items()) {
    if (!ev.contains(k) || ev[k] != v) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path harnessDir() {
  return std::filesystem::path(std::string(build::kSourceDir)) / "test" / "harness";
}

std::expected<std::unique_ptr<Harness>, std::string> Harness::start(const HarnessOptions& opts) {
  const auto dir = harnessDir();
  if (!std::filesystem::exists(dir / "node_modules" / "ws"))
    return std::unexpected("the Node harness is not installed: run scripts/setup.sh (npm ci in " + dir.string() + ")");

  std::vector<std::string> argv{"node", (dir / "start.js").string()};
  std::string fakes;
  for (const auto& f : opts.fakes) fakes += (fakes.empty() ? "" : ",") + f;
  argv.insert(argv.end(), {"--fakes", fakes});
  if (!opts.tlsCert.empty()) argv.insert(argv.end(), {"--tls-cert", opts.tlsCert, "--tls-key", opts.tlsKey});
  if (!opts.ownerKey.empty()) argv.insert(argv.end(), {"--owner-key", opts.ownerKey});
  if (!opts.ticketSeed.empty()) argv.insert(argv.end(), {"--ticket-seed", opts.ticketSeed});
  if (!opts.issuerMode.empty()) argv.insert(argv.end(), {"--issuer-mode", opts.issuerMode});

  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SetFreshSignals(attr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return std::unexpected(std::string("cannot run node: ") + std::strerror(rc));
  }

  std::unique_ptr<Harness> h(new Harness());
  h->pid_ = pid;
  h->in_ = inPipe[1];
  h->out_ = outPipe[0];
  h->reader_ = std::thread([p = h.get()] { p->readLoop(); });

  auto ready = h->waitEvent("ready", base::Json::object(), std::chrono::seconds(30));
  if (!ready) return std::unexpected("the harness did not start: " + ready.error());
  h->ready_ = *ready;
  if (const auto* o = base::member(*ready, "owner"); o && o->is_string()) h->owner_ = o->get<std::string>();
  if (const auto* k = base::member(*ready, "ticketPublicKey"); k && k->is_string()) h->ticketKey_ = k->get<std::string>();
  return h;
}

Harness::~Harness() {
  stop();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

bool Harness::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu_);
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }
  if (pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return false;
}

void Harness::readLoop() {
  std::string buf;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto parsed = base::parseJSON(line);
      std::lock_guard lk(mu_);
      events_.push_back(parsed ? *parsed : base::Json{{"ev", "unparsed"}, {"line", line}});
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

int Harness::port(const std::string& fake) const {
  const auto* ports = base::member(ready_, "ports");
  if (!ports || !ports->contains(fake)) return 0;
  return (*ports)[fake].get<int>();
}

std::string Harness::url(const std::string& fake) const {
  const auto* urls = base::member(ready_, "urls");
  if (!urls || !urls->contains(fake)) return "";
  return (*urls)[fake].get<std::string>();
}

std::expected<base::Json, std::string> Harness::command(base::Json cmd, std::chrono::milliseconds timeout) {
  int id;
  std::size_t since;
  {
    std::lock_guard lk(mu_);
    if (in_ < 0) return std::unexpected("the harness is stopped");
    id = nextID_++;
    since = events_.size();
    cmd["id"] = id;
    if (!writeAll(in_, base::marshalJSON(cmd) + "\n")) return std::unexpected("cannot write to the harness");
  }
  auto ack = waitEvent("ack", base::Json{{"id", id}}, timeout, since);
  if (!ack) return std::unexpected(ack.error());
  if ((*ack)["ok"] != true) return std::unexpected((*ack).value("error", std::string("command failed")));
  return (*ack).contains("result") ? (*ack)["result"] : base::Json();
}

std::size_t Harness::mark() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

std::vector<base::Json> Harness::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::expected<base::Json, std::string> Harness::waitEvent(const std::function<bool(const base::Json&)>& pred,
                                                          std::chrono::milliseconds timeout, std::size_t since) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  std::size_t i = since;
  for (;;) {
    for (; i < events_.size(); ++i) {
      if (pred(events_[i])) return events_[i];
    }
    if (eof_) return std::unexpected("the harness exited");
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && i >= events_.size())
      return std::unexpected("timed out waiting for an event");
  }
}

std::expected<base::Json, std::string> Harness::waitEvent(const std::string& ev, const base::Json& match,
                                                          std::chrono::milliseconds timeout, std::size_t since) {
  return waitEvent([&](const base::Json& e) { return matches(e, ev, match); }, timeout, since);
}

std::expected<TestCA, std::string> makeTestCA(const std::filesystem::path& dir, const std::string& san) {
  TestCA ca{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  const std::string caKey = (dir / "ca.key").string(), csr = (dir / "server.csr").string(),
                    ext = (dir / "server.ext").string();
  {
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\n"
         "keyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n"
         "subjectAltName=" << san << "\n";
    if (!f) return std::unexpected("cannot write " + ext);
  }
  const std::vector<std::vector<std::string>> steps{
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", caKey,
       "-out", ca.caCert, "-days", "2", "-subj", "/CN=mossgate test CA", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca.serverKey,
       "-out", csr, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca.caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
       ca.serverCert, "-days", "2", "-extfile", ext},
  };
  for (const auto& s : steps) {
    if (runQuiet(s) != 0) return std::unexpected("openssl " + s[1] + " failed");
  }
  return ca;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::expected<std::unique_ptr<TinyProxy>, std::string> TinyProxy::start(const std::filesystem::path& dir) {
  std::unique_ptr<TinyProxy> p(new TinyProxy());
  p->port_ = freeLoopbackPort();
  if (p->port_ == 0) return std::unexpected("no free port");
  p->logFile_ = dir / "tinyproxy.log";
  const auto conf = dir / "tinyproxy.conf";
  {
    std::ofstream f(conf);
    f << "Port " << p->port_ << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "LogFile \"" << p->logFile_.string() << "\"\n"
      << "LogLevel Connect\n"
      << "MaxClients 20\n"
      << "Allow 127.0.0.1\n";
    if (!f) return std::unexpected("cannot write " + conf.string());
  }
  const std::string confText = conf.string();
  const char* args[] = {"tinyproxy", "-d", "-c", confText.c_str(), nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execvp("tinyproxy", const_cast<char* const*>(args));
    ::_exit(127);
  }
  p->pid_ = pid;
  // Ready once it accepts connections.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      p->pid_ = -1;
      return std::unexpected("tinyproxy exited at start (is it installed?)");
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p->port_));
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("tinyproxy did not start listening");
}

TinyProxy::~TinyProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TinyProxy::log() const {
  std::ifstream f(logFile_);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace mossgate::testsupport
