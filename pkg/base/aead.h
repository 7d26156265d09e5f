// AES-256-GCM with a 12-byte nonce and a 16-byte tag: the one authenticated cipher the
// system seals with. A sealed text is ciphertext ‖ tag (the ciphertext is as long as
// the plaintext).
//
// aesGcmSeal and aesGcmOpen key a fresh context per call; AesGcm keeps one key for many
// messages (a record layer). Failures carry no detail: a wrong key or nonce length, a
// tag that does not verify, or a broken cipher library. Nothing throws; the OpenSSL
// error queue is left empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "pkg/base/bytes.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace mossgate::base {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// ciphertext ‖ tag; nullopt unless the key is 32 bytes and the nonce 12.
std::optional<Bytes> aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The plaintext of ciphertext ‖ tag; nullopt when the tag does not verify, the text is
// shorter than a tag or the key or nonce has the wrong length.
std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// One AES-256-GCM key, set up once, for sealing and opening many messages. Not
// thread-safe; movable, not copyable. Freeing it wipes the key schedule.
class AesGcm {
 public:
  // nullopt unless the key is 32 bytes (or the library fails).
  static std::optional<AesGcm> New(ByteView key);

  AesGcm(AesGcm&& other) noexcept;
  AesGcm& operator=(AesGcm&& other) noexcept;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  ~AesGcm();

  // Writes ciphertext ‖ tag (plaintext.size() + 16 bytes) to out; false when the nonce
  // is not 12 bytes or the library fails.
  bool Seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
  // Writes the plaintext (sealed.size() - 16 bytes) to out; false when the tag does not
  // verify, sealed is shorter than a tag or the nonce is not 12 bytes. On failure out
  // holds zeros, never unverified plaintext.
  bool Open(ByteView nonce, ByteView aad, ByteView sealed, std::uint8_t* out);

 private:
  friend std::optional<Bytes> aesGcmSeal(ByteView, ByteView, ByteView, ByteView);
  friend std::optional<Bytes> aesGcmOpen(ByteView, ByteView, ByteView, ByteView);
  // A cipher that can only seal (forSeal) or only open; one-shot calls key one context.
  static std::optional<AesGcm> newOneWay(ByteView key, bool forSeal);
  AesGcm(EVP_CIPHER_CTX* enc, EVP_CIPHER_CTX* dec) : enc_(enc), dec_(dec) {}
  void release();

  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

}  // namespace mossgate::base
