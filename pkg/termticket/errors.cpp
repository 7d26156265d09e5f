#include "pkg/termticket/errors.h"

namespace mossgate::termticket {

std::string_view ErrorText(Error e) {
  switch (e) {
    case Error::SigningKeyNotConfigured: return "ticket: signing key not configured";
    case Error::Malformed: return "ticket: malformed";
    case Error::BadSignature: return "ticket: bad signature";
    case Error::BadClaims: return "ticket: bad claims";
    case Error::LifetimeTooLong: return "ticket: lifetime too long";
    case Error::IssuedInFuture: return "ticket: issued in the future";
    case Error::Expired: return "ticket: expired";
    case Error::BadPublicKey: return "ticket: public key must be base64 of 32 bytes";
    case Error::DeskAllowBadFields: return "desk allow: bad fields";
    case Error::DeskAllowBadSignature: return "desk allow: bad signature";
    case Error::DeskCodeAllowBadFields: return "desk code allow: bad fields";
    case Error::DeskCodeAllowBadSignature: return "desk code allow: bad signature";
    case Error::DeskAllowClock:
      return "desk allow: issued too far from now (check this Mac's clock)";
    case Error::EvmSignatureInvalid: return "evm signature invalid";
  }
  return "ticket: unknown error";
}

}  // namespace mossgate::termticket
