// The screen agent's link to the owner daemon: a client of the daemon's "agent.sock".
//
// DaemonLink connects, refuses a socket or a peer that is not this user's daemon, hands
// every daemon command to onCommand in arrival order, and writes the agent's frames
// through one serial write queue ("mossgate.agent.link.write"). After any failure or
// disconnect it tries again every 2 seconds (by its clock) until it is destroyed.
//
// Connections: each one is a shared object holding its descriptor and a closed mark. A
// queued write carries the connection it was queued for, never a bare number, so a
// write that runs after its connection ended is skipped; it can neither reach a closed
// descriptor nor a new connection that reuses the number. The descriptor is closed when
// the last write holding it is gone.
//
// Deadlines: connect and every write give up after kIOTimeout (a daemon that accepts no
// connection or reads nothing for that long is taken as gone). The read loop blocks
// while the daemon is silent; the destructor shuts the connection down to end it.
//
// Locking: mu_ guards the current connection, pendingBytes and the stop mark; it is never
// held during a read, a write or a callback. Callbacks run on the link's thread and must
// return quickly (the controller hops to its own queue). send and pendingBytes may be
// called from any thread; the callbacks and options are set before start.
//
// Lifetime: the link owns its thread (joined by the destructor, which must not be called
// from a callback) and its write queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/bytes.h"
#include "pkg/deskagent/core/wire.h"
#include "pkg/deskagent/loop/clock.h"
#include "pkg/deskagent/loop/queue.h"

namespace mossgate::deskagent {

using LinkLog = std::function<void(std::string_view)>;

// The check of the process at the other end of the daemon socket.
//
// This system has no code-signing service: the agent's own team is none, and a required
// team (from "--require-daemon-team") can never be proven, so such a link fails closed
// after the team's format check ("no audit token"). Without a required team the daemon
// is checked by uid (by the link) and, in release builds, by its program: the peer's
// /proc/<pid>/exe must be the installed daemon (platform::kHostProgram), compared by
// device and inode. Thread-safe.
struct PeerCode {
  static constexpr std::string_view devWarning =
      "WARNING development build: the daemon is checked by uid only (no Team ID to require)";
  static constexpr std::string_view notInstalledDaemon = "not the installed daemon";

  // The team of the agent's own code signature: none on this system.
  static std::optional<std::string> ownTeamID();
  // Exactly ten characters, each 0-9 or A-Z.
  static bool validTeam(std::string_view team);
  // Nothing when the peer of the connected socket fd passes, else the refusal text.
  // Without a required team the warning goes to log first.
  static std::optional<std::string> checkDaemon(int fd, const std::optional<std::string>& requiredTeam,
                                                const LinkLog& log);
  // The release-build program check of the peer of fd against the program at path.
  static bool peerRunsProgram(int fd, const std::string& path);
};

class DaemonLink final : private Clock::Waiter {
 public:
  // The longest connect or single write before the daemon counts as gone.
  static constexpr std::chrono::seconds kIOTimeout{10};
  // Between two connection attempts.
  static constexpr std::chrono::seconds kRetry{2};
  // The read buffer.
  static constexpr std::size_t kReadBuffer = 65536;
  // Paths above this many bytes never fit the socket address.
  static constexpr std::size_t kMaxPath = 103;
  // The address length given to connect.
  static constexpr std::size_t kAddressLength = 106;

  struct Options {
    // The team the daemon's signature must carry (PeerCode); none checks by uid only.
    std::optional<std::string> requiredTeam;
    // Where the link's lines go; unset: the agent's log.
    LinkLog log;
    // The clock of the 2-second wait (tests use a FakeClock, which the link follows:
    // an advance returns once the attempt it made due has been made).
    Clock* clock = nullptr;
  };

  explicit DaemonLink(std::string path) : DaemonLink(std::move(path), Options{}) {}
  DaemonLink(std::string path, Options options);
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  std::function<void()> onConnect;
  std::function<void(const std::string& reason)> onDisconnect;
  std::function<void(const Command&)> onCommand;

  // Starts the connect loop (once; later calls do nothing). The first attempt is made
  // at once.
  void start();
  // Queues one frame of type and payload for the current connection. Dropped without a
  // message when the codec refuses it or when there is no connection. Never blocks on
  // the socket.
  void send(std::uint8_t type, base::ByteView payload);
  // Bytes of the current connection's frames queued and not yet written.
  std::size_t pendingBytes() const;
  // Whether a connection is up.
  bool connected() const;

  const std::string& path() const { return path_; }
  // The write queue, for tests that hold writes back.
  SerialQueue& writeQueue() { return ioQueue_; }

  struct Conn;

 private:
  // busy: an attempt, or the end of a connection, is under way.
  enum class Phase { idle, busy, connected, waiting };

  void runLoop(std::stop_token stop);
  std::shared_ptr<Conn> connectOnce();
  std::string readLoop(Conn& c);
  void writeFrame(const std::shared_ptr<Conn>& c, const base::Bytes& frame);
  void log(std::string_view text) const;
  void setPhase(Phase p);

  // Clock::Waiter: a fake clock's advance wakes the 2-second wait and waits for the
  // attempt that it made due.
  void clockMoved() override;
  bool settle(std::chrono::steady_clock::time_point limit) override;

  const std::string path_;
  const Options opts_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;     // stop, or the clock moved
  std::condition_variable phaseCv_;
  std::shared_ptr<Conn> conn_;     // the current connection, null when there is none
  std::size_t pendingBytes_ = 0;
  bool stopped_ = false;
  bool started_ = false;
  Phase phase_ = Phase::idle;
  Clock::time_point wakeAt_{};
  // After the lock: its thread is joined, and work still queued dropped, before the
  // lock goes.
  SerialQueue ioQueue_;
  std::jthread thread_;            // last: joined first
};

}  // namespace mossgate::deskagent
