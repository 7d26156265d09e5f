// Folder keeper/: the session keeper process, its link and the host's keeper client. May
// use proto/ and pty/.
//
// The keeper link: the messages that the owner daemon (the host) and the session keeper
// exchange over "keeper.sock", their framing and the validity rules of a spawn request.
//
// A frame is a 4-byte big-endian length L (1 ≤ L ≤ 12 MiB) followed by L bytes of one
// JSON object. Descriptors travel beside frames (see keep_unix.h); a message that carries
// one says so with "nfd": 1. Everything here is a pure function on values: thread-safe,
// no files, never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"

namespace mossgate::termhost {

// The protocol number of this link.
inline constexpr int kKeepProto = 1;
// Largest JSON text of one frame.
inline constexpr std::size_t kKeepMaxFrame = 12u << 20;
// Largest state record the keeper stores for one shell.
inline constexpr std::size_t kKeepMaxState = 8u << 20;
// Most shells one keeper holds.
inline constexpr std::size_t kKeepMaxShells = 32;

// The error of every framing fault.
inline constexpr std::string_view kKeepBadFrame = "keeper: bad frame";

// Files of the keeper in the state directory.
inline constexpr std::string_view kKeepSocketFile = "keeper.sock";
inline constexpr std::string_view kKeepLockFile = "keeper.lock";
inline constexpr std::string_view kKeepLogFile = "keeper.log";

std::string KeepSocketPath(const std::string& dir);
std::string KeepLockPath(const std::string& dir);
std::string KeepLogPath(const std::string& dir);

// One message. On the wire every field but T is left out when it is false, zero, empty
// or an empty list; State travels as standard padded base64.
struct keepMsg {
  std::string T;                  // "t": message type, never empty
  int Proto = 0;                  // "proto"
  std::string Version;            // "version"
  int Entries = 0;                // "entries"
  std::uint64_t Kid = 0;          // "kid"
  int Pid = 0;                    // "pid"
  std::string Name;               // "name"
  std::uint16_t Cols = 0;         // "cols"
  std::uint16_t Rows = 0;         // "rows"
  std::string Dir;                // "dir"
  std::vector<std::string> Argv;  // "argv"
  std::vector<std::string> Env;   // "env"
  bool Exited = false;            // "exited"
  int Code = 0;                   // "code"
  base::Bytes State;              // "state"
  int NFD = 0;                    // "nfd": 0 or 1
  std::string Err;                // "err"
  bool Peek = false;              // "peek"

  bool operator==(const keepMsg&) const = default;
};

// The frame of msg: its JSON text behind the 4-byte length. A text longer than
// kKeepMaxFrame is kKeepBadFrame.
std::expected<base::Bytes, std::string> keepEncode(const keepMsg& msg);

// One message taken off the front of a buffer.
struct keepParsed {
  bool complete = false;  // false: more bytes are needed (nothing was consumed)
  std::size_t used = 0;   // bytes of the frame (4 + L) when complete
  keepMsg msg;
};

// Parses the first frame of buf. L = 0, L > kKeepMaxFrame, a JSON text that is not an
// object of the message's fields, an empty "t" or an "nfd" other than 0 and 1 give
// kKeepBadFrame. Unknown keys are ignored; keys match without regard to case.
std::expected<keepParsed, std::string> keepParse(base::ByteView buf);

// The word of the first check that a spawn request fails ("name", "size", "argv", "dir",
// "env"), or "" when it is valid.
std::string keepSpawnOK(const keepMsg& msg);

// The peer check of a connected keeper socket (given by its descriptor): nothing when
// the peer is accepted, else the reason. Both ends of the link run one.
using KeepPeerCheck = std::function<std::expected<void, std::string>(int fd)>;
// A log line writer; may be empty.
using KeepLogf = std::function<void(const std::string& line)>;

// Settings of the host's side of the link.
struct KeepOptions {
  std::string Dir;        // state directory, absolute
  std::string Exe;        // absolute path of the program to start as keeper
  std::string Version;    // this program's version
  KeepPeerCheck PeerOK;   // required
  KeepLogf Logf;          // may be empty
};

// How much of an error text keeper audit lines show (AuditLine::quoted cuts it there).
constexpr std::size_t kKeepErrQuoteLimit = 120;

}  // namespace mossgate::termhost
