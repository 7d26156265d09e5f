// Approver enrolment: the plain-text statement in which the owner's wallet lets one phone
// key approve or deny agent requests on this host, and its verification.
//
// Statement, seven lines joined by "\n" (no "\n" after the last):
//   <kEnrolLabel>:<device>:<key id>
//   Mossgate: allow this phone to approve or deny AI agent requests on this PC from its notifications.
//   PC: <device>
//   Phone: <name> (<platform>)
//   Wallet: <wallet in lower case>
//   Nonce: <nonce>
//   Issued: <issued, decimal>
//
// Pure functions: the caller passes the time, the nonce store and the signature check;
// safe from any thread; nothing throws on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/timefmt.h"

namespace mossgate::attnact {

inline constexpr std::string_view kEnrolNotice =
    "Mossgate: allow this phone to approve or deny AI agent requests on this PC from its notifications.";
inline constexpr std::int64_t kEnrolSkew = 300;  // seconds between the phone's and the host's clock
inline constexpr std::size_t kMaxNameChars = 40;

// One enrolment request as it is verified.
struct Enrolment {
  std::string Device;    // host device id, 6 to 12 digits
  std::string Wallet;    // wallet of the asking connection, "0x" and 40 hex digits
  base::Bytes Pub;       // approver public key, 65-byte P-256 point
  std::string Name;      // the phone's name (ValidName)
  std::string Platform;  // "android" or "ios"
  std::string Nonce;     // enrolment nonce issued by the host, 32 lower-case hex digits
  std::int64_t Issued = 0;  // the phone's clock, Unix seconds, above 0

  // Every field has its form.
  bool Valid() const;
  // The text the owner's wallet signs (built from the fields as they are).
  std::string Statement() const;
};

// Valid UTF-8 of 1 to 40 letters, digits, spaces and . _ ' ( ) -, not beginning or
// ending with a space.
bool ValidName(std::string_view name);

// Spends an enrolment nonce: true only for an open nonce (which is removed).
using NonceUseFn = std::function<bool(std::string_view nonce)>;
// Whether signature is the wallet's signature of the statement bytes.
using SignatureCheckFn =
    std::function<bool(base::ByteView statement, std::string_view signature, std::string_view wallet)>;

// The terminal host's wallet signature check: an EIP-191 personal-message signature
// ("0x" and 130 hex digits, low s) that recovers to the wallet.
bool WalletSignatureCheck(base::ByteView statement, std::string_view signature, std::string_view wallet);

// Checks an enrolment; the first failure in this order: kBadFormat (not Valid), kDevice
// (another host), kNotPermitted (the asking wallet is not the owner, compared without
// regard to case), kExpired (issued more than 300 seconds from now either way), kBadSig
// (the owner wallet did not sign the statement), kReplay (the nonce is refused). The
// nonce is asked for last, so only an otherwise valid enrolment spends it.
std::expected<void, std::string_view> VerifyEnrolment(std::string_view signature, std::string_view device,
                                                      std::string_view ownerWallet, const NonceUseFn& useNonce,
                                                      const SignatureCheckFn& checkSignature,
                                                      const Enrolment& e, base::SysTime now);

}  // namespace mossgate::attnact
