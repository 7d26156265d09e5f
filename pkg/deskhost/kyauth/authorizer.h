// Folder kyauth/: the owner-wallet authorizer. It decides owner tokens (the "json" and
// "dot" forms): first everything it can check itself (role, wallet, pairing, the owner
// pin, the nonce's freshness, the wallet's signature, replay), then the Ky service's
// "deskHostAuth" call, whose allow it accepts only when the service signed it with the
// pinned allow key.
//
// Set the public fields before the first Authorize and leave them alone afterwards.
// Thread-safety: Authorize may run for several sessions at once; the hooks must be safe
// to call from any thread. Only the nonce memory (nonces.h) is shared, under its own
// lock. It lives in the process only: after a restart only the nonce's 2-minute window
// limits a replay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "pkg/deskhost/auth/authorizer.h"
#include "pkg/deskhost/kyauth/nonces.h"
#include "pkg/deskhost/ownerpin/pin.h"

namespace mossgate::deskhost::kyauth {

// The Ky call's default limit; it lies inside the 10 s that Check gives owner tokens.
inline constexpr std::chrono::seconds kDefaultKyTimeout{6};
// The nonce's window around now, in minutes.
inline constexpr std::int64_t kNonceWindowMinutes = 2;

// Refusal words.
inline constexpr std::string_view kNoCaller = "ky_no_caller";
inline constexpr std::string_view kNoAllowKey = "no_allow_key";
inline constexpr std::string_view kLocalRole = "local_role";
inline constexpr std::string_view kLocalWalletType = "local_wallet_type";
inline constexpr std::string_view kNotPaired = "not_paired";
inline constexpr std::string_view kLocalNotPairedWallet = "local_not_paired_wallet";
inline constexpr std::string_view kLocalSig = "local_sig";
inline constexpr std::string_view kLocalReplay = "local_replay";
inline constexpr std::string_view kKyUnreachable = "ky_unreachable";
inline constexpr std::string_view kKyMalformed = "ky_malformed";
inline constexpr std::string_view kKyWalletMismatch = "ky_wallet_mismatch";
inline constexpr std::string_view kKyAllowSignature = "ky_allow_signature";
inline constexpr std::string_view kClockSkew = "clock_skew";
// The prefix of words made of an owner-pin or nonce reason ("local_owner_pin_missing").
inline constexpr std::string_view kLocalPrefix = "local_";
// The prefix of a Ky service's own refusal word ("ky:refused").
inline constexpr std::string_view kKyPrefix = "ky:";
inline constexpr std::string_view kApproved = "ok";

// The Ky call the authorizer makes.
inline constexpr std::string_view kMethodDeskHostAuth = "deskHostAuth";

// The word of a Ky refusal: the reply's "reason" when it is a string, reduced to the
// characters 0-9, "_" and a-z (others dropped, upper-case letters too), at most 40 of
// them; "refused" when nothing is left or there is no reply.
std::string kyReason(const std::optional<base::Json>& reply);

// A member of a reply object by its exact name; nullptr when absent or obj is not an
// object.
const base::Json* replyField(const base::Json& obj, const char* key);

// The refusal code of a Ky refusal: 1015 when the reply's "err_code" is that number
// (it reaches the controller unchanged), else 1.
std::uint32_t kyErrCode(const std::optional<base::Json>& reply);

// A reply's "issued" as whole Unix seconds: a JSON number without a fraction (1.0
// counts), within the range of the clock; nullopt for anything else or nullptr.
std::optional<std::int64_t> wholeSeconds(const base::Json* v);

// Whether a missing owner pin refuses owners: in a release build, and on an installed
// host (the root support directory exists) whatever the build.
bool requirePinDefault();

class Authorizer final : public auth::DeskAuthorizer {
 public:
  std::shared_ptr<auth::Caller> Ky;                      // the Ky service client
  std::function<std::string()> PairedWallet;             // "" when unpaired
  std::function<base::SysTime()> Now;                    // system time when absent
  std::chrono::nanoseconds Timeout{0};                   // the Ky call's limit; 6 s when not positive
  base::Bytes AllowKey;                                  // the service's Ed25519 allow key, 32 bytes
  std::function<ownerpin::ReadResult()> Pin;             // absent: the pin counts as missing
  bool RequirePin = false;                               // a missing pin refuses
  std::function<void(std::string_view reason)> OnRefuse; // told every refusal's reason

  // Approvals: Allow, ErrCode 0, Reason "ok", Wallet = the claimed wallet as the token
  // spelled it, no Kind (Check sets "owner"). Refusals: ErrCode 1 (or the service's
  // 1015) and the reason.
  auth::Decision Authorize(const base::ContextPtr& ctx, const auth::Request& req) override;

  // The checks made without the Ky service and without the nonce memory (steps before
  // the replay test): "" when they pass, else the refusal word. paired is the trimmed
  // paired wallet. For benchmarks and tests; Authorize runs the same code.
  std::string localReason(const auth::Request& req, std::string_view paired, base::SysTime now) const;

 private:
  auth::Decision authorize(const base::ContextPtr& ctx, const auth::Request& req);
  NonceMemory nonces_;
};

}  // namespace mossgate::deskhost::kyauth
