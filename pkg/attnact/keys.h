// Approver keys: the 65-byte uncompressed P-256 point a phone enrols, and its key id,
// the first 8 bytes of SHA-256(kKeyIDLabel ‖ point) written as 16 lower-case hex digits.
//
// Pure functions, safe from any thread; nothing throws.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::attnact {

inline constexpr std::size_t kPublicKeySize = 65;

// The key of a point 0x04 ‖ X ‖ Y (32 bytes each, big-endian) with both coordinates below
// the field prime and the point on the curve; null for anything else.
termticket::EvpPkeyPtr ParsePublicKey(base::ByteView point);

// The key id of a public key's bytes, 16 lower-case hex characters (computed over any
// bytes; callers check the key with ParsePublicKey first).
std::string KeyID(base::ByteView point);

}  // namespace mossgate::attnact
