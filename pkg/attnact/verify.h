// Verification of a signed phone decision against the enrolled approver keys, the live
// attention state and the replay set.
//
// Verify holds no state and no lock of its own: it calls lookup and target on the
// caller's thread (the caller holds whatever locks they need) and Use of the replay set.
// Nothing throws on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/attnact/decision.h"
#include "pkg/base/bytes.h"
#include "pkg/base/timefmt.h"

namespace mossgate::attnact {

inline constexpr std::int64_t kMaxDecisionLifetime = 120;  // seconds from issue to expiry
inline constexpr std::int64_t kDecisionSkew = 300;         // seconds of clock grace either way

// What the host knows of the item a decision addresses.
struct Target {
  std::uint32_t Sid = 0;
  std::string Attn;        // current attention id, 32 lower-case hex characters
  std::string Tool;        // tool name of the open request
  std::string Detail;      // detail text of the open request
  bool Answerable = false;  // an agent is blocked waiting for the answer
  bool Approve = false;     // an approver may approve this item
  bool Deny = false;        // an approver may deny this item
  bool TooSoon = false;     // the item started too recently to be answered
};

// One enrolled approver key as the store hands it out.
struct Approver {
  std::string Kid;       // 16 lower-case hex characters
  base::Bytes Pub;       // the 65-byte public key
  std::string Name;      // the phone's name
  std::string Platform;  // "android" or "ios"
  std::string Wallet;    // the owner wallet the key was enrolled under
  base::SysTime Added{};  // enrolment time, whole seconds
};

// A replay set: remembers single-use nonces until a given time.
class Replay {
 public:
  struct Result {
    bool accepted = false;
    bool full = false;
  };
  virtual ~Replay() = default;
  virtual Result Use(const std::array<std::uint8_t, 16>& nonce, base::SysTime until,
                     base::SysTime now) = 0;
};

// The approver of a key id (16 hex characters), if any.
using LookupFn = std::function<std::optional<Approver>(std::string_view kid)>;
// The item of a session id, if any; called at most twice per Verify.
using TargetFn = std::function<std::optional<Target>(std::uint32_t sid)>;

// Checks a blob for this host (device). Each step's word is returned at once, in this
// order: kBadFormat, kDevice, kUnknownKey, kBadSig, kLifetime, kTooEarly, kExpired,
// kTooSoon, kBusy, kReplay, kStale, kNotAnswerable, kDetail, kNotPermitted. The nonce is
// spent by the replay step, so every refusal from kStale on leaves it spent; kTooSoon
// and the earlier words do not.
std::expected<Decision, std::string_view> Verify(std::string_view blob, std::string_view device,
                                                 const LookupFn& lookup, const TargetFn& target,
                                                 Replay& replay, base::SysTime now);

}  // namespace mossgate::attnact
