#include "pkg/base/aead.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace mossgate::base {

namespace {

// A context keyed for one direction; the default GCM nonce length is 12 bytes.
EVP_CIPHER_CTX* keyedContext(ByteView key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// Starts a message on a keyed context of either direction: sets the nonce, takes the
// additional data and runs the cipher over in (n bytes) into out. Empty inputs skip their
// update: the library is not asked to read from a null buffer.
bool startMessage(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad, const std::uint8_t* in,
                  std::size_t n, std::uint8_t* out) {
  int len = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) == 1 &&
         (aad.empty() ||
          EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
         (n == 0 || (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 &&
                     static_cast<std::size_t>(len) == n));
}

}  // namespace

std::optional<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kAesGcmKeySize) return std::nullopt;
  AesGcm c(keyedContext(key, true), keyedContext(key, false));
  if (c.enc_ == nullptr || c.dec_ == nullptr) return std::nullopt;
  return c;
}

std::optional<AesGcm> AesGcm::newOneWay(ByteView key, bool forSeal) {
  if (key.size() != kAesGcmKeySize) return std::nullopt;
  EVP_CIPHER_CTX* ctx = keyedContext(key, forSeal);
  if (ctx == nullptr) return std::nullopt;
  return forSeal ? AesGcm(ctx, nullptr) : AesGcm(nullptr, ctx);
}

AesGcm::AesGcm(AesGcm&& other) noexcept
    : enc_(std::exchange(other.enc_, nullptr)), dec_(std::exchange(other.dec_, nullptr)) {}

AesGcm& AesGcm::operator=(AesGcm&& other) noexcept {
  if (this != &other) {
    release();
    enc_ = std::exchange(other.enc_, nullptr);
    dec_ = std::exchange(other.dec_, nullptr);
  }
  return *this;
}

AesGcm::~AesGcm() { release(); }

void AesGcm::release() {
  EVP_CIPHER_CTX_free(enc_);  // frees wipe the key schedule
  EVP_CIPHER_CTX_free(dec_);
  enc_ = nullptr;
  dec_ = nullptr;
}

bool AesGcm::Seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) {
  if (enc_ == nullptr || nonce.size() != kAesGcmNonceSize || aad.size() > INT_MAX ||
      plaintext.size() > INT_MAX) {
    return false;
  }
  int fin = 0;
  const bool ok =
      startMessage(enc_, nonce, aad, plaintext.data(), plaintext.size(), out) &&
      EVP_EncryptFinal_ex(enc_, out + plaintext.size(), &fin) == 1 && fin == 0 &&
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, out + plaintext.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool AesGcm::Open(ByteView nonce, ByteView aad, ByteView sealed, std::uint8_t* out) {
  if (dec_ == nullptr || nonce.size() != kAesGcmNonceSize || sealed.size() < kAesGcmTagSize ||
      aad.size() > INT_MAX || sealed.size() > INT_MAX) {
    return false;
  }
  const std::size_t n = sealed.size() - kAesGcmTagSize;
  // The library takes the expected tag through a non-const pointer.
  std::uint8_t tag[kAesGcmTagSize];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  int fin = 0;
  const bool ok =
      startMessage(dec_, nonce, aad, sealed.data(), n, out) &&
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(dec_, out + n, &fin) == 1 && fin == 0;
  if (!ok) {
    ERR_clear_error();
    // Never hand out plaintext whose tag did not verify.
    if (n > 0) OPENSSL_cleanse(out, n);
  }
  return ok;
}

std::optional<Bytes> aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (nonce.size() != kAesGcmNonceSize) return std::nullopt;
  auto cipher = AesGcm::newOneWay(key, true);
  if (!cipher) return std::nullopt;
  Bytes out(plaintext.size() + kAesGcmTagSize);
  if (!cipher->Seal(nonce, aad, plaintext, out.data())) return std::nullopt;
  return out;
}

std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (nonce.size() != kAesGcmNonceSize || sealed.size() < kAesGcmTagSize) return std::nullopt;
  auto cipher = AesGcm::newOneWay(key, false);
  if (!cipher) return std::nullopt;
  Bytes out(sealed.size() - kAesGcmTagSize);
  if (!cipher->Open(nonce, aad, sealed, out.data())) return std::nullopt;
  return out;
}

}  // namespace mossgate::base
