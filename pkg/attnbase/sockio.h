// Deadline-bounded line exchange on a stream socket, for both ends of the keeper socket.
// Plain functions on a descriptor the caller owns; thread-safe on distinct descriptors.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace mossgate::attnbase {

using Deadline = std::chrono::steady_clock::time_point;

// Reads one line (without its line feed) of at most maxLine bytes before the line feed,
// through a buffer of maxLine + 1 bytes; bytes after the line feed are dropped. Errors:
// "line too long", "timeout", "EOF" (end of stream before the line feed), or the
// system's text of a read error.
std::expected<std::string, std::string> readLine(int fd, std::size_t maxLine, Deadline deadline);
// Writes all of data; "timeout" or the system's text on failure. Never raises SIGPIPE.
std::expected<void, std::string> writeAll(int fd, std::string_view data, Deadline deadline);
// Connects a unix stream socket to path within the deadline; returns the descriptor
// (close-on-exec) or the error text.
std::expected<int, std::string> dialUnix(const std::string& path, Deadline deadline);

}  // namespace mossgate::attnbase
