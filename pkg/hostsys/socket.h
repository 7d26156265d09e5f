// The system socket's request line: the Request record and its keys, the key walk that
// runs before any decoding (exactKeys), the validation of each operation's members
// (ParseRequest) and the peer check of the app.
//
// A request is one JSON object of at most kMaxRequest bytes. A key is "given" when its
// string is non-empty or its boolean true; "settings", "delay" and "password" are given
// whenever they are present (an empty array or an empty password too). The password is
// decoded straight from the line into a Secret and is never held as a text.
//
// Everything here is pure and thread-safe; nothing throws on outside input.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/hostsys/secret.h"
#include "pkg/hostsys/seats.h"
#include "pkg/hostsys/server.h"

namespace mossgate::hostsys {

// The longest request object, and the read buffer (the object and its newline).
inline constexpr std::size_t kMaxRequest = 4096;
inline constexpr std::size_t kRequestBuffer = kMaxRequest + 1;

// The only parse error.
inline constexpr std::string_view kErrBadRequest = "bad_request";

// The request's keys, spelled exactly as the app sends them.
inline constexpr std::array<std::string_view, 16> kRequestKeys = {
    "v",    "op",       "wallet", "auth",    "hostname", "reset", "settings", "user",
    "password", "delay", "os_user", "name", "counts",   "clear", "code",     "account"};

// The power items power-apply may name.
inline constexpr const auto& kPowerItems = powerItemOrder;

// One request line, decoded. Optional members are those given by presence.
struct Request {
  std::int64_t V = 0;
  std::string Op;
  std::string Wallet;
  std::string Auth;
  std::string Hostname;
  bool Reset = false;
  std::optional<std::vector<std::string>> Settings;
  std::string User;
  std::optional<Secret> Password;
  std::optional<std::int64_t> Delay;
  std::string OSUser;
  std::string Name;
  bool Counts = false;
  bool Clear = false;
  std::string Code;
  std::string Account;

  // The 32 bytes of "auth" (strict, padded standard base64), or nullopt.
  std::optional<std::array<std::uint8_t, 32>> PowerAuth() const;
  // The seat operation: Op without "seats-" and the seat members; By left empty.
  SeatRequest SeatReq() const;
};

// What ParseRequest admits: the request and, for set-owner, its record.
struct ParsedRequest {
  Request Req;
  std::optional<SetOwnerRecord> Owner;
};

// The raw value texts of the 16 keys (empty when absent), as exactKeys found them.
using RawValues = std::array<std::string_view, kRequestKeys.size()>;

// The key walk: line is valid JSON, one object followed only by white space, whose keys
// are among kRequestKeys, spelled exactly, written without escapes and none twice.
// Returns each key's raw value text, or nullopt.
std::optional<RawValues> walkKeys(std::string_view line);
inline bool exactKeys(std::string_view line) { return walkKeys(line).has_value(); }

// Validates one request line (without its newline) for its operation; the only error is
// kErrBadRequest, and a password decoded before a refusal is wiped.
std::expected<ParsedRequest, std::string> ParseRequest(std::string_view line);

// Empty, or at most 64 bytes of valid UTF-8 without control characters (U+0000-U+001F,
// U+007F-U+009F), double quote or backslash.
bool validHostname(std::string_view name);
// The seat members of a "seats-" request, per operation.
bool validSeatRequest(const Request& r);
// A seat account name: ^[a-z_][a-z0-9_.-]{0,31}$ and not "root".
bool ValidUser(std::string_view name);
// text trimmed and lower-cased when it is then "0x" and 40 hexadecimal digits; else "".
std::string NormWallet(std::string_view text);
// ValidAuthRestart (the authenticated restart's members) comes with server.h.

// The app identifiers the socket admits, and the signing team of release builds (empty
// in a build without one: a development build).
inline constexpr std::array<std::string_view, 2> kAppIDs = {"cloud.mossgate.mac", "cloud.mossgate.mac.remote"};
// The code requirement of the app signed by team ("hostsys: bad Team ID pin" unless team
// is 10 of A-Z and 0-9; "hostsys: bad app bundle id" for an invalid app identifier).
std::expected<std::string, std::string> AppRequirement(std::string_view team);

// The peer check of release builds on this system: the peer's executable must be the
// app's program (platform::kAppProgram, by device and inode); while that is not known,
// every peer is refused.
std::expected<void, std::string> PeerIsApp(int fd);

// Connections handled at once; one more is closed without a reply.
inline constexpr std::size_t kMaxConns = 16;
// The read of the request line and the write of the reply each end after this.
inline constexpr std::chrono::seconds kLineDeadline{10};

// Settings of Serve and Handle that tests change.
struct ServeOptions {
  std::chrono::milliseconds ReadTimeout = kLineDeadline;
  // Called as Handle ends, after the raw line and the password were zeroed, with both
  // buffers as they are then (the password's is empty when none was decoded).
  std::function<void(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> password)> Wiped;
};

// The accept loop of the system socket: each connection is handled on a task of its own
// while one of kMaxConns slots is free, else closed at once. Transient accept errors are
// retried with a back-off (base::acceptLoop); Serve ends when the listener is closed or
// shut down, or accept fails otherwise, and returns that error's text after every
// connection's task has ended. srv must outlive the call.
std::string Serve(Server& srv, int listener, const ServeOptions& opts = {});

// One connection: the peer check, one request line read within the deadline, the
// operation, one reply line and the after-reply hand-over or restart. The line and the
// password are zeroed on every path; a waiting operation is cancelled ("the client went
// away") when the peer closes or sends anything more.
void Handle(Server& srv, base::OwnedFd conn, const ServeOptions& opts = {});

}  // namespace mossgate::hostsys
