// Signature primitives shared by the verifiers (and by the end-to-end channel): P-256
// point parsing and ECDSA verification, Ed25519 verification, SHA-256 and lower-case hex.
// All functions are pure, thread-safe and return false/empty for malformed input.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "pkg/base/bytes.h"

namespace mossgate::termticket {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The P-256 public key of a 65-byte uncompressed point (04, X, Y) on the curve; null for
// any other input (wrong length or prefix, off the curve, the point at infinity).
EvpPkeyPtr P256PublicKey(base::ByteView point);
// ECDSA P-256 over SHA-256(message) with a raw 64-byte r ‖ s signature. r and s must lie
// in 1 … n−1; with lowS also s ≤ n/2.
bool VerifyP256RS(base::ByteView point, base::ByteView message, base::ByteView signature,
                  bool lowS);
// Ed25519 (RFC 8032, no prehash, no context) with a 32-byte key and 64-byte signature.
bool VerifyEd25519(base::ByteView publicKey, base::ByteView message, base::ByteView signature);

std::array<std::uint8_t, 32> Sha256(base::ByteView data);

}  // namespace mossgate::termticket
