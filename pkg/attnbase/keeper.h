// The root baseline keeper: holds one security baseline for the owner's user id in a
// root-owned store directory and serves "get" and "set" over a unix socket that any
// local user may reach; the peer's user id decides what it may do. A set that loosens
// the stored baseline needs the owner wallet's signature over the sign text, bound to a
// nonce the keeper hands out and to a time within ten minutes of the keeper's clock.
//
// Locking: Keeper's mutex serialises every Set (load, comparison, nonce map, save) so
// two sets never interleave; Get and Load take no lock and rely on the rename to see
// whole files. KeeperServer's own small lock guards only its connection counts. Keeper
// is thread-safe once its fields are set; set them before the first request.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/attnbase/baseline.h"
#include "pkg/attnbase/owner.h"
#include "pkg/attnbase/wire.h"
#include "pkg/base/fd.h"
#include "pkg/base/taskgroup.h"

namespace mossgate::attnbase {

// Error words of replies.
inline constexpr std::string_view kErrBadRequest = "bad_request";
inline constexpr std::string_view kErrUnavailable = "unavailable";
inline constexpr std::string_view kErrFailed = "failed";
inline constexpr std::string_view kErrOwnerSignature = "owner_signature";
inline constexpr std::string_view kErrBadDir = "attnbase: bad dir";

// How long a nonce and a signer's time stay valid.
inline constexpr std::chrono::seconds kNonceTTL{600};
// The whole exchange of one connection.
inline constexpr std::chrono::seconds kExchangeDeadline{2};
// Connections served at once, per user id and in all.
inline constexpr int kMaxPerUser = 2;
inline constexpr int kMaxConns = 32;

// The keeper socket and the store directory (under the root support directory).
std::string attnBaseSocketPath();
std::string attnBaseStoreDir();

// Asked about the store directory before every save, on the status of the opened
// directory; an error refuses the save. The default (installed at start-up) refuses a
// directory that is not owned by root or is writable by group or others. Set it only
// before any keeper runs.
using DirCheckFunc = std::function<std::expected<void, std::string>(const struct stat&)>;
extern DirCheckFunc DirCheck;

// A log function; it receives whole lines such as "event=attnbase_listening".
using LogFunc = std::function<void(std::string_view line)>;

class Keeper {
 public:
  std::string Dir;                                          // store directory
  std::function<OwnerInfo()> Owner;                         // asked for every request
  std::function<std::chrono::system_clock::time_point()> Now;  // system clock when unset
  LogFunc Logf;                                             // nothing logged when unset

  Keeper() = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Serves one connection (one request line, one reply line) within 2 seconds; the
  // caller closes fd afterwards. answered, when set, runs once the reply is made and
  // before it is sent: from then on the peer may take the exchange as over.
  void Handle(int fd, uid_t peer, const std::function<void()>& answered = nullptr);
  // The reply to a request line (without the line feed) from peer.
  Reply Answer(std::string_view line, uid_t peer);
  Reply Get(uid_t uid);
  Reply Set(uid_t uid, std::string_view sig, std::int64_t ts, const AttnSecSettings& base);
  // The stored baseline in normal form, none when no file is stored (a file that does
  // not parse reads as the strict default), or the read error.
  std::expected<std::optional<AttnSecSettings>, std::string> Load(uid_t uid);

 private:
  struct nonceEntry {
    std::string v;
    std::chrono::system_clock::time_point at;
  };
  std::chrono::system_clock::time_point now() const;
  void log(std::string_view line) const;
  std::string storePath(uid_t uid) const;
  std::string nonceLocked(uid_t uid);
  bool signatureOK(const OwnerInfo& o, uid_t uid, std::string_view sig, std::int64_t ts,
                   const AttnSecSettings& next, const AttnSecSettings& stored);
  std::expected<void, std::string> save(uid_t uid, const AttnSecSettings& base);

  std::mutex mu_;
  std::map<uid_t, nonceEntry> nonces_;
};

// The keeper's socket server: an accept task and one task per connection (at most 2
// per user id and 32 in all). Transient accept errors (descriptor or memory shortage,
// aborted connections) are retried with a back-off of up to one second; the server
// never answers root or a peer without credentials. Stopping ends the accept task and
// waits for the running connections (each bounded by its 2-second deadline).
class KeeperServer {
 public:
  // Starts serving keeper on socketPath as the start-up steps say (a stale socket is
  // replaced; anything else at the path refuses); logs every outcome. nullptr when
  // it did not start.
  static std::unique_ptr<KeeperServer> start(std::shared_ptr<Keeper> keeper, const std::string& socketPath,
                                             LogFunc log);
  ~KeeperServer();
  KeeperServer(const KeeperServer&) = delete;
  KeeperServer& operator=(const KeeperServer&) = delete;

  void stop();
  // Transient accept errors retried so far (for tests and status).
  int acceptRetries() const { return retries_.load(); }

 private:
  struct shared;
  KeeperServer(std::shared_ptr<shared> s, base::OwnedFd listener, base::OwnedFd wakeR, base::OwnedFd wakeW);
  void acceptLoop();
  // Counts and serves one accepted connection on a task of its own.
  void serveConn(base::OwnedFd conn);

  std::shared_ptr<shared> s_;
  base::OwnedFd listener_, wakeR_, wakeW_;
  std::atomic<int> retries_{0};
  base::TaskGroup conns_;  // one task per connection, reaped by the accept loop
  std::jthread acceptor_;
};

// The root supervisor's start of the keeper: a Keeper over attnBaseStoreDir() with
// the owner file and owner pin lookup, served on attnBaseSocketPath(). The supervisor
// keeps the result for as long as it runs; nullptr when the keeper did not start.
std::unique_ptr<KeeperServer> startAttnBaseKeeper(LogFunc log);

}  // namespace mossgate::attnbase
