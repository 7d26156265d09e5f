// The fixed error values of the ticket and signed-text verifiers. Callers compare with
// them (for example to tell a clock error apart) or map them to their own reason words.
#pragma once

#include <string_view>

namespace mossgate::termticket {

enum class Error {
  SigningKeyNotConfigured,  // "ticket: signing key not configured"
  Malformed,                // "ticket: malformed"
  BadSignature,             // "ticket: bad signature"
  BadClaims,                // "ticket: bad claims"
  LifetimeTooLong,          // "ticket: lifetime too long"
  IssuedInFuture,           // "ticket: issued in the future"
  Expired,                  // "ticket: expired"
  BadPublicKey,             // "ticket: public key must be base64 of 32 bytes"
  DeskAllowBadFields,       // "desk allow: bad fields"
  DeskAllowBadSignature,    // "desk allow: bad signature"
  DeskCodeAllowBadFields,   // "desk code allow: bad fields"
  DeskCodeAllowBadSignature,  // "desk code allow: bad signature"
  DeskAllowClock,           // "desk allow: issued too far from now (check this Mac's clock)"
  EvmSignatureInvalid,      // "evm signature invalid"
};

// The error's text as the system writes it.
std::string_view ErrorText(Error e);

}  // namespace mossgate::termticket
