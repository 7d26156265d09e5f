// The transport of one keeper link connection over a unix stream socket: frames of
// keep.h, with at most one descriptor per message passed as SCM_RIGHTS control data.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "pkg/base/bytes.h"
#include "pkg/base/fd.h"
#include "pkg/termhost/keeper/keep.h"

namespace mossgate::termhost {

using base::OwnedFd;

// A received message and the descriptor that came with it (none when NFD is 0).
struct keepRecv {
  keepMsg msg;
  OwnedFd fd;
};

// One connection of the link, used by both ends.
//
// Thread-safety: any number of threads may call send (a write lock keeps each frame
// whole and its descriptor with it); exactly one thread calls recv; close and closeFds
// may be called from any thread, any number of times.
//
// close shuts the socket down at once, which ends a recv or send blocked in another
// thread; the descriptor itself is released when the object goes, so its number is
// never reused under a call still running.
//
// Errors are texts: kKeepBadFrame for framing faults, "EOF" at the end of the stream,
// "i/o timeout" at a deadline, else the system's error ("read: Connection reset by
// peer").
class keepConn {
 public:
  // Takes ownership of a connected, close-on-exec unix stream socket.
  explicit keepConn(OwnedFd sock);
  ~keepConn();
  keepConn(const keepConn&) = delete;
  keepConn& operator=(const keepConn&) = delete;

  // The socket (for peer checks); valid while the object lives.
  int fd() const { return fd_.get(); }

  // Sends msg, with descriptor fd when fd ≥ 0 (msg.NFD is set accordingly). The whole
  // frame must be written within the write time-out (10 seconds). fd stays open; the
  // caller closes it.
  std::expected<void, std::string> send(int fd, keepMsg msg);

  // The next message and its descriptor. With a deadline, waiting for data ends there
  // with "i/o timeout".
  std::expected<keepRecv, std::string> recv(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Shuts the socket down, once; later calls do nothing.
  void close();
  // Closes every received descriptor that no message has claimed.
  void closeFds();

  // Test seam: the time a send may take (10 seconds unless set).
  void setWriteTimeoutForTesting(std::chrono::milliseconds t) { writeTimeout_ = t; }

 private:
  std::expected<void, std::string> readOnce(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  OwnedFd fd_;
  std::mutex writeMu_;
  std::chrono::milliseconds writeTimeout_{10000};
  base::Bytes buf_;       // received bytes; the unparsed part starts at off_
  std::size_t off_ = 0;
  std::mutex fdMu_;
  std::deque<OwnedFd> fds_;  // received descriptors not yet handed to a message
  std::once_flag closeOnce_;
};

// The user id of the peer of a connected unix socket (SO_PEERCRED).
std::expected<uid_t, std::string> keepPeerUID(int fd);

// Connects to dir/"keeper.sock" (close-on-exec); the connect error as "dial unix <path>:
// <reason>".
std::expected<std::unique_ptr<keepConn>, std::string> keepDial(const std::string& dir);

// Opens dir/"keeper.log" for appending (the keeper's standard error): created with mode
// 0600, never through a symbolic link, close-on-exec; emptied first when it has grown
// beyond 1 MiB.
inline constexpr std::size_t kKeepLogCap = 1u << 20;
std::expected<OwnedFd, std::string> keepOpenLog(const std::string& dir);

// The running keeper's hello, asked for without becoming its host: dial, peer check
// ("keeper: no peer check", "keeper: peer refused: <reason>"), a hello with peek, and
// the first answer within 15 seconds ("keeper: no answer"; "keeper: connection lost"
// when the keeper closes first; "keeper: <text>" for an "err" answer). The connection
// is closed before returning, with "event=keeper_link_lost" written through Logf.
std::expected<keepMsg, std::string> PeekKeeper(const KeepOptions& opts);

}  // namespace mossgate::termhost
