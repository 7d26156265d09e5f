// Folder access/: who may connect (client authentication, command-line keys, controller
// devices, code terminals, ticket sources). May use proto/, pty/, keeper/, session/ and
// store/.
//
// Host-wide helpers of client authentication: wallet comparisons, the owner signature
// check, the used-ticket cache, the guest hooks, and the readers of
// the Client auth record's fields.
//
// The failure lockout `AuthLockout` lives with the command-line key lockouts in cli.h.
// Everything here is safe from any thread unless a class says otherwise; nothing throws
// on any input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/termhost/access/cli.h"
#include "pkg/termhost/session/actor.h"
#include "pkg/termticket/evm.h"
#include "pkg/termticket/ticket.h"

namespace mossgate::termhost {

// (message, signature text as sent, wallet) → whether the wallet signed the message.
using WalletSigFn =
    std::function<bool(std::string_view message, std::string_view sig, std::string_view wallet)>;

// The owner signature check: the EIP-191 signature must recover the wallet exactly
// (strict form), and the current owner wallet, read through currentOwner at each call,
// must be an address equal to the wallet ignoring case. A null currentOwner refuses all.
WalletSigFn StrictWalletVerifier(std::function<std::string()> currentOwner);

// Used ticket nonces, shared by every connection of the host. Each nonce is kept until
// 60 seconds after its ticket's expiry; a full cache refuses new nonces. Thread-safe.
class NonceCache {
 public:
  static constexpr std::size_t kDefaultCap = 4096;
  explicit NonceCache(std::size_t cap = kDefaultCap) : cap_(cap) {}
  NonceCache(const NonceCache&) = delete;
  NonceCache& operator=(const NonceCache&) = delete;

  // True when the nonce was new (and not empty) and is now recorded. Times are Unix
  // seconds.
  bool TryAdd(std::string_view nonce, std::int64_t expiry, std::int64_t now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  const std::size_t cap_;
  std::map<std::string, std::int64_t, std::less<>> seen_;
};

// The sharing hooks for guest authentication. Any absent callback switches guests off,
// except VerifySig, whose absence means the strict EIP-191 check.
struct GuestAuth {
  std::function<bool()> Enabled;                                              // sharing on
  std::function<bool(std::string_view inviteID, std::int64_t issued)> Revoked;  // invite revoked
  std::function<bool(std::uint32_t sid, std::uint64_t created)> Session;       // session lives
  WalletSigFn VerifySig;                                                      // guest signature
};

// --- Client auth record fields -------------------------------------------------------
// (Read with base::rawMembers, base::jsonInt and base::jsonString.)

struct AuthFieldsV1 {
  std::string ticket;
  std::int64_t minute = 0;
  std::string sig;
};
// The version 1 record's fields: "v" the integer 1, "ticket" and "sig" strings, "minute"
// an integer; keys matched exactly.
std::optional<AuthFieldsV1> authFields(std::string_view record);

// True when the record is a JSON object with an "auth" key, or whose "v" is the integer 2.
bool isV2(std::string_view record);

// The version 2 reply: {"v":2,"ok":true,"perms":[…],"caps":"…"} when reason is empty,
// else {"v":2,"ok":false,"err":"REASON"}.
std::string authV2Result(std::string_view reason, const std::vector<std::string>& perms,
                         std::string_view caps);
// The version 1 reply: {"v":1,"ok":true} (with ,"ro":true when ro) or the refusal.
std::string authV1Result(std::string_view reason, bool ro);

// A signature text in the form "0x"/"0X" + 130 hexadecimal digits.
bool sigFormatOK(std::string_view sig);

// A wallet as a grant label: unchanged up to 10 characters, else its first 6, "..", its
// last 4.
std::string walletLabel(std::string_view wallet);

}  // namespace mossgate::termhost
