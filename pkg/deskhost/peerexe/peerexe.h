// Folder peerexe/: the executable pin of the agent socket's peer. The server pins every
// accepted peer and asks the pin, before serving, after the peer-ok handshake and after
// every frame, whether the peer still runs the program it was pinned to.
//
// Development builds pin nothing (NoPin). Release builds pin the installed screen agent
// (platform::kDeskAgentProgram): the peer's process, found through its socket
// credentials and held by a pidfd, must run that program, compared by device and inode
// of /proc/<pid>/exe. A process that is gone or runs another program fails Same. A
// process of the same user that is ptraced by another one still passes: the pin proves
// which program was started, not what it has been made to do.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mossgate::deskhost::peerexe {

// A pinned peer. Same is thread-safe; Close releases what the pin holds (idempotent).
class Pinned {
 public:
  virtual ~Pinned() = default;
  virtual void Close() = 0;
  // No error while the peer still runs the pinned program.
  virtual std::expected<void, std::string> Same() = 0;
};

// The pin that checks nothing: Close does nothing, Same always passes.
class NoPin final : public Pinned {
 public:
  void Close() override {}
  std::expected<void, std::string> Same() override { return {}; }
};

using PinResult = std::expected<std::unique_ptr<Pinned>, std::string>;

// Pins the peer of the unix socket fd to the program at expected: fails when the peer's
// credentials cannot be read, its process is gone, or it runs another program.
PinResult PinExecutable(int fd, std::string_view expected);

// The default pin: NoPin in development builds, PinExecutable(fd,
// platform::kDeskAgentProgram) in release builds.
PinResult Pin(int fd);

// Called when the peer-ok handshake begins; the returned function is called when it
// ends. Nothing is opened on this system: both do nothing.
std::function<void()> OpenDumpWindow();

}  // namespace mossgate::deskhost::peerexe
