// The host's long-term P-256 identity key and the P-256 signature check.
//
// An Identity holds the private key in memory only; reading and writing "host_key.pem"
// is the state directory's business. It is immutable after construction: copies share
// the same key, and every method may be called from any thread at the same time.
// Nothing here throws; failures are error texts or false.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "pkg/base/bytes.h"

namespace mossgate::termhost {

// Length of an uncompressed P-256 point (04, X, Y).
inline constexpr std::size_t kP256PointSize = 65;
// Length of a raw ECDSA P-256 signature (r ‖ s).
inline constexpr std::size_t kP256SignatureSize = 64;

// Error texts of the constructors.
inline constexpr std::string_view kErrNotP256Key = "identity: not a P-256 key";
inline constexpr std::string_view kErrUnreadableKey = "identity: unreadable key";

class Identity {
 public:
  // A fresh copy of the 65-byte uncompressed public point; callers may keep or change it.
  base::Bytes PublicPoint() const { return point_; }
  // Standard base64 with padding of the public point (88 characters).
  std::string PublicB64() const;
  // ECDSA P-256 over SHA-256(message): 64 bytes r ‖ s, each 32 bytes big-endian. The
  // nonce comes from the secure random source; s is not normalised.
  std::expected<base::Bytes, std::string> Sign(base::ByteView message) const;
  // The private key in SEC 1 / RFC 5915 DER form (what "host_key.pem" wraps).
  std::expected<base::Bytes, std::string> PrivateKeySec1DER() const;
  // The key itself, for callers that hand it to OpenSSL (e.g. a TLS client
  // certificate). The pointer lives as long as any copy of this Identity.
  const EVP_PKEY* key() const { return key_.get(); }

 private:
  friend std::expected<Identity, std::string> identityFromKey(EVP_PKEY* key);
  Identity(std::shared_ptr<EVP_PKEY> key, base::Bytes point)
      : key_(std::move(key)), point_(std::move(point)) {}

  std::shared_ptr<EVP_PKEY> key_;
  base::Bytes point_;
};

// A new identity with a random P-256 key, or the error of key generation.
std::expected<Identity, std::string> GenerateIdentity();
// An identity around an existing private key (the caller keeps its own reference; the
// identity takes another). kErrNotP256Key when the key is null, not an EC private key or
// not on P-256.
std::expected<Identity, std::string> identityFromKey(EVP_PKEY* key);
// Parses a SEC 1 EC private key in DER form: kErrUnreadableKey when the bytes are no EC
// private key, kErrNotP256Key when the key lies on another curve.
std::expected<Identity, std::string> identityFromSec1DER(base::ByteView der);

// True only when signature is 64 bytes r ‖ s, point is a valid uncompressed P-256 point
// (65 bytes beginning 04) and the signature verifies over SHA-256(message) by standard
// ECDSA (r and s in 1 … n−1; a high s is accepted). False for every malformed input.
bool VerifyP256(base::ByteView point, base::ByteView message, base::ByteView signature);

// The 65-byte uncompressed point of a P-256 key (public or private); empty on failure.
base::Bytes p256PointOf(const EVP_PKEY* key);

}  // namespace mossgate::termhost
