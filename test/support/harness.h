// The Node test harness (test/harness/start.js) as a child process of a test.
//
// Harness::start runs node with the chosen fakes on loopback ports chosen at run time
// and waits for their "ready" line. Events of the fakes are collected on a reader
// thread; commands go to the harness's stdin and wait for their answer. The child
// exits by itself when its stdin closes: the destructor closes it, waits up to five
// seconds and then kills the child, so no process outlives the test. Not copyable;
// the members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "pkg/base/json.h"

namespace mossgate::testsupport {

struct HarnessOptions {
  std::vector<std::string> fakes{"relay", "ky", "issuer"};  // any of relay, ky, issuer, echo, model
  std::string tlsCert, tlsKey;  // serve wss/https with these (PEM files)
  std::string ownerKey;         // owner wallet private key, 0x + 64 hex digits
  std::string ticketSeed;       // 64 hex digits: the Ed25519 seed of the ticket key
  std::string issuerMode;       // initial mode of the issuer

  // A relay and an issuer that issues tickets directly, for the given owner key and
  // ticket seed: the set-up of the relay tests and benchmarks.
  static HarnessOptions relayDirect(std::string ownerKey, std::string ticketSeed) {
    HarnessOptions o;
    o.fakes = {"relay", "issuer"};
    o.ownerKey = std::move(ownerKey);
    o.ticketSeed = std::move(ticketSeed);
    o.issuerMode = "direct";
    return o;
  }
};

// The folder of the Node harness in the source tree.
std::filesystem::path harnessDir();

class Harness {
 public:
  static std::expected<std::unique_ptr<Harness>, std::string> start(const HarnessOptions& opts = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Port and URL of a fake ("relay", "ky", "issuer", "echo"); 0 / "" when not running.
  int port(const std::string& fake) const;
  std::string url(const std::string& fake) const;
  // The owner wallet address and the ticket key (standard base64 of 32 bytes).
  std::string owner() const { return owner_; }
  std::string ticketPublicKey() const { return ticketKey_; }

  // Sends a command ({"cmd": ...}) and waits for its answer: the result, or the error.
  std::expected<base::Json, std::string> command(base::Json cmd,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Returns once every event that the fakes wrote before this call has been received.
  bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return command(base::Json{{"cmd", "sync"}}, timeout).has_value(); }

  // The number of events received so far (a cursor for waitEvent).
  std::size_t mark() const;
  // The first event at or after index since for which pred holds, waiting up to timeout.
  std::expected<base::Json, std::string> waitEvent(const std::function<bool(const base::Json&)>& pred,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                   std::size_t since = 0);
  // The first event named ev (and, when given, with every member of match equal).
  std::expected<base::Json, std::string> waitEvent(const std::string& ev, const base::Json& match = base::Json::object(),
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                   std::size_t since = 0);
  std::vector<base::Json> events() const;

  pid_t pid() const { return pid_; }
  // Closes stdin and waits for the child to exit; true when it exited by itself.
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Harness() = default;
  void readLoop();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> events_;
  bool eof_ = false;
  int nextID_ = 1;
  base::Json ready_;
  std::string owner_, ticketKey_;
};

// A test certificate authority and a server certificate for the names in san
// (openssl subjectAltName syntax), made with the openssl command in dir.
struct TestCA {
  std::string caCert, serverCert, serverKey;  // file names
};
std::expected<TestCA, std::string> makeTestCA(const std::filesystem::path& dir,
                                              const std::string& san = "IP:127.0.0.1,IP:::1,DNS:localhost");

// A real HTTP proxy (tinyproxy) on a loopback port, with its configuration and log in
// dir. The child is killed when the object goes away (and when the test process dies).
class TinyProxy {
 public:
  static std::expected<std::unique_ptr<TinyProxy>, std::string> start(const std::filesystem::path& dir);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The proxy's log so far.
  std::string log() const;

 private:
  TinyProxy() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path logFile_;
};

// A loopback port that was free a moment ago.
int freeLoopbackPort();

}  // namespace mossgate::testsupport
