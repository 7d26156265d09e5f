// The attention socket "attn.sock": its listener and the line framing that every peer
// of it shares (the hook command, takeover asks, agent-run lines). One connection
// carries one request: a first JSON line of at most 64 KiB, replies as single JSON
// lines.
//
// AttnLineReader is used by one thread at a time; the functions are thread-safe.
// Nothing here throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "pkg/base/fd.h"
#include "pkg/base/json.h"

namespace mossgate::termhost {

// Limits of the socket's framing.
inline constexpr std::size_t kAttnFirstLineMax = 65536;  // first line, newline included
inline constexpr std::size_t kAttnHoldLineMax = 256;     // later lines of a waiting hook
inline constexpr std::size_t kAttnReaderSize = 4096;     // buffered reader of a connection
inline constexpr std::chrono::seconds kAttnFirstLineWait{10};
inline constexpr std::chrono::seconds kAttnWriteWait{5};

// Error texts of readLine.
inline constexpr std::string_view kAttnLineTooLong = "line too long";
inline constexpr std::string_view kAttnTimeout = "i/o timeout";
inline constexpr std::string_view kAttnEOF = "EOF";
// Error of ListenAttnSocket when a running daemon serves the path.
inline constexpr std::string_view kAttnSocketInUse = "attn socket in use by another daemon";

// A buffered reader over a connected descriptor (borrowed: the caller keeps it open
// while the reader is used). Reads wait at most until the deadline, when one is set.
class AttnLineReader {
 public:
  explicit AttnLineReader(int fd, std::size_t size = kAttnReaderSize);
  AttnLineReader(const AttnLineReader&) = delete;
  AttnLineReader& operator=(const AttnLineReader&) = delete;

  // Sets (or with nullopt clears) the deadline of later reads.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  int fd() const { return fd_; }

 private:
  friend std::expected<std::string, std::string> readLine(AttnLineReader& r, std::size_t max);
  // Reads more bytes into the buffer: empty on success, else the error text
  // (kAttnEOF, kAttnTimeout or the system's text).
  std::string fill();

  int fd_;
  std::string buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// One line of at most max bytes, newline included, returned with its newline. More than
// max bytes before a newline: kAttnLineTooLong. The stream ending or failing after some
// bytes returns those bytes as the line, except a passed deadline, which drops them and
// returns kAttnTimeout; a failure before any byte is the error (kAttnEOF at the end).
std::expected<std::string, std::string> readLine(AttnLineReader& r, std::size_t max);

// Writes value as one JSON line within kAttnWriteWait; a failed write is ignored (the
// connection is about to close).
void writeJSONLine(int fd, const base::Json& value);

// Prepares path and listens on it: a socket left by an earlier daemon is replaced; a
// symbolic link or any other file there is left alone and the result is the error
// "attn socket path is not a socket"; a socket that another process still serves is
// left alone too (kAttnSocketInUse). The socket file gets mode 0600.
std::expected<base::OwnedFd, std::string> ListenAttnSocket(const std::string& path);

// Whether the peer of a connection runs as this daemon's user (SO_PEERCRED). Any other
// user, or unknown credentials, is refused.
bool attnPeerAllowed(int fd);

}  // namespace mossgate::termhost
