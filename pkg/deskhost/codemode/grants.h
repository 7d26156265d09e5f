// Reconnect grants: a desktop controller admitted with the access code may come back
// shortly after its session ended, or open another session while one runs, without a
// new Ky call and without counting against the wrong-code throttle, as long as it is the
// same controller, from the same network source, with the code it was admitted with.
// Beside them, the set of wrong codes already tried, so that a repeated wrong code
// counts once.
//
// The tables live inside the code-mode Authorizer (authorizer.h), in memory only, and
// are guarded by its lock; its methods that use them (repeatWrong, approve, resume,
// SessionStarted, SessionEnded, CodeRotated) are in grants.cpp. Codes are held only as
// keyed hashes under a per-process random key, so they never sit in memory in the clear
// and cannot be compared across restarts. This file: the records, the source key and the
// keyed hash.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"

namespace mossgate::deskhost::codemode {

// A keyed hash (HMAC-SHA-256) of a code.
using CodeHash = std::array<std::uint8_t, 32>;

// How long after its admission a grant is worth anything.
inline constexpr std::chrono::hours kGrantLifetime{12};
// How long after its last session ended a grant still lets its controller back in.
inline constexpr std::chrono::seconds kGrantReconnectWindow{180};
// More entries than this in the grant and pending tables make room first.
inline constexpr std::size_t kMaxGrants = 15;
// The wrong-code set starts over once it holds this many.
inline constexpr std::size_t kMaxWrongCodes = 64;

// The network source of a controller address: its IPv4 text (an IPv4-mapped IPv6
// address counts as IPv4), or for any other IPv6 address its /64 network in canonical
// text ("2001:db8:1:2::"); empty when the trimmed text is not an address (zoned
// addresses included). A controller without a source key never gets a grant.
std::string srcKey(std::string_view ip);

// HMAC-SHA-256 of text under a 32-byte key.
CodeHash keyedHash(const std::array<std::uint8_t, 32>& key, std::string_view text);

// One controller's admission, and the sessions it runs.
struct grant {
  std::string uid;                  // the controller identifier it was approved for
  std::string src;                  // source key of the approving request
  CodeHash code{};                  // keyed hash of the code it was approved with
  CodeHash rotatedTo{};             // keyed hash of the code that replaced it while a session ran
  bool hasRot = false;              // rotatedTo is set
  base::SysTime approved{};         // taken before the Ky call and the prompt
  base::SysTime ended{};            // when its last live session ended
  std::set<std::uint64_t> live;     // desktop sessions running on it now
};
using grantPtr = std::shared_ptr<grant>;

// The authorizer's tables (guarded by its lock).
struct reconnects {
  std::map<std::string, grantPtr> grants;     // by controller: grants in use or idle
  std::map<std::string, grantPtr> pend;       // by controller: approved, no session yet
  std::map<std::uint64_t, grantPtr> sess;     // by desktop session number
  std::set<CodeHash> wrong;                   // keyed hashes of wrong codes since the last code change
};

}  // namespace mossgate::deskhost::codemode
