#include "pkg/termhost/relay/e2e.h"

#include "pkg/base/hex.h"
#include "pkg/termticket/crypto.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace mossgate::termhost {
namespace {

using base::Bytes;
using base::ByteView;
using termticket::EvpPkeyPtr;

constexpr std::uint8_t kTypeClientHello = 0x01;
constexpr std::uint8_t kTypeHostHello = 0x02;
constexpr std::uint8_t kTypeRecord = 0x03;
constexpr std::uint8_t kHelloVersion = 0x01;
constexpr std::uint64_t kSeqLimit = std::uint64_t{1} << 32;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

void nonceFor(std::uint64_t seq, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
}

// X coordinate of the ECDH product of our key and the peer's public key.
bool ecdh(EVP_PKEY* ours, EVP_PKEY* peer, std::array<std::uint8_t, 32>& secret) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  size_t len = secret.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
            EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == secret.size();
  ERR_clear_error();
  return ok;
}

}  // namespace

std::optional<TranscriptHashBytes> TranscriptHash(std::string_view deviceID, ByteView hostPoint,
                                                  ByteView clientPoint,
                                                  ByteView hostEphemeralPoint,
                                                  ByteView challenge) {
  if (deviceID.empty() || deviceID.size() > kMaxDeviceIDSize ||
      hostPoint.size() != kP256PointSize || clientPoint.size() != kP256PointSize ||
      hostEphemeralPoint.size() != kP256PointSize || challenge.size() != kChallengeSize) {
    return std::nullopt;
  }
  const std::uint8_t header[6] = {0x00, kTypeClientHello, kHelloVersion,
                                  kTypeHostHello, kHelloVersion,
                                  static_cast<std::uint8_t>(deviceID.size())};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  TranscriptHashBytes out{};
  unsigned int len = 0;
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md, kTranscriptLabel.data(), kTranscriptLabel.size()) == 1 &&
            EVP_DigestUpdate(md, header, sizeof header) == 1 &&
            EVP_DigestUpdate(md, deviceID.data(), deviceID.size()) == 1 &&
            EVP_DigestUpdate(md, hostPoint.data(), hostPoint.size()) == 1 &&
            EVP_DigestUpdate(md, clientPoint.data(), clientPoint.size()) == 1 &&
            EVP_DigestUpdate(md, hostEphemeralPoint.data(), hostEphemeralPoint.size()) == 1 &&
            EVP_DigestUpdate(md, challenge.data(), challenge.size()) == 1 &&
            EVP_DigestFinal_ex(md, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(md);
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

SessionKeys::SessionKeys(SessionKeys&& other) noexcept
    : clientToHost(other.clientToHost), hostToClient(other.hostToClient) {
  OPENSSL_cleanse(other.clientToHost.data(), other.clientToHost.size());
  OPENSSL_cleanse(other.hostToClient.data(), other.hostToClient.size());
}

SessionKeys::~SessionKeys() {
  OPENSSL_cleanse(clientToHost.data(), clientToHost.size());
  OPENSSL_cleanse(hostToClient.data(), hostToClient.size());
}

namespace detail {

std::expected<Bytes, std::string> hkdfSha256(ByteView ikm, ByteView salt, ByteView info,
                                             std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) {
    ERR_clear_error();
    return std::unexpected(std::string("hkdf: unavailable"));
  }
  // An absent salt is the RFC's empty salt (a block of zeros); OpenSSL refuses an empty
  // octet string, so empty salt and info are left out.
  static const std::uint8_t kEmpty[1] = {0};
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? kEmpty : ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes okm(length);
  bool ok = EVP_KDF_derive(ctx, okm.data(), okm.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return std::unexpected(std::string("hkdf: derive failed"));
  }
  return okm;
}

}  // namespace detail

std::expected<SessionKeys, std::string> DeriveKeys(ByteView sharedSecret,
                                                   ByteView transcriptHash) {
  auto okm = detail::hkdfSha256(sharedSecret, transcriptHash, base::asBytes(kKeysInfo), 64);
  if (!okm) return std::unexpected(okm.error());
  SessionKeys keys;
  std::memcpy(keys.clientToHost.data(), okm->data(), 32);
  std::memcpy(keys.hostToClient.data(), okm->data() + 32, 32);
  OPENSSL_cleanse(okm->data(), okm->size());
  return keys;
}

std::string AuthMessage(std::string_view deviceID, std::int64_t minute, ByteView transcriptHash) {
  std::string out = "mossgate-term-auth:v1:";
  out += deviceID;
  out += ':';
  out += std::to_string(minute);
  out += ':';
  out += base::LowerHex(transcriptHash);
  return out;
}

// ---- RecordCipher ----

RecordCipher::RecordCipher(RecordCipher&& other) noexcept
    : gcm_(std::move(other.gcm_)), dir_(other.dir_), seq_(other.seq_), failed_(other.failed_) {
  other.failed_ = true;
}

RecordCipher& RecordCipher::operator=(RecordCipher&& other) noexcept {
  if (this != &other) {
    gcm_ = std::move(other.gcm_);
    dir_ = other.dir_;
    seq_ = other.seq_;
    failed_ = other.failed_;
    other.failed_ = true;
  }
  return *this;
}

RecordCipher::~RecordCipher() = default;

std::expected<RecordCipher, std::string> NewRecordCipher(ByteView key, std::uint8_t direction) {
  if (key.size() != 32) return std::unexpected(std::string(kErrRecordBadKey));
  auto gcm = base::AesGcm::New(key);
  if (!gcm) return std::unexpected(std::string("record: cipher setup failed"));
  return RecordCipher(std::move(*gcm), direction);
}

std::optional<Bytes> RecordCipher::Seal(ByteView plaintext) {
  if (failed_ || plaintext.size() > kMaxRecordPlaintext || seq_ >= kSeqLimit) {
    failed_ = true;
    return std::nullopt;
  }
  std::uint8_t nonce[12];
  nonceFor(seq_, nonce);
  const std::uint8_t aad[2] = {kTypeRecord, dir_};
  Bytes out(1 + plaintext.size() + base::kAesGcmTagSize);
  out[0] = kTypeRecord;
  if (!gcm_.Seal(nonce, aad, plaintext, out.data() + 1)) {
    failed_ = true;
    return std::nullopt;
  }
  ++seq_;
  return out;
}

std::optional<Bytes> RecordCipher::Open(ByteView record) {
  if (failed_ || record.size() < kRecordOverhead || record.size() > kMaxRecordSize ||
      record[0] != kTypeRecord || seq_ >= kSeqLimit) {
    failed_ = true;
    return std::nullopt;
  }
  std::uint8_t nonce[12];
  nonceFor(seq_, nonce);
  const std::uint8_t aad[2] = {kTypeRecord, dir_};
  Bytes out(record.size() - kRecordOverhead);
  // A record whose tag does not verify leaves no plaintext behind.
  if (!gcm_.Open(nonce, aad, record.subspan(1), out.data())) {
    failed_ = true;
    return std::nullopt;
  }
  ++seq_;
  return out;
}

// ---- host side of the handshake ----

std::expected<HostHandshake, std::string> RunHostHandshake(const Identity* identity,
                                                           std::string_view deviceID,
                                                           ByteView clientHello) {
  auto fail = [](const char* word) { return std::unexpected(std::string(word)); };
  if (clientHello.size() != kClientHelloSize || clientHello[0] != kTypeClientHello ||
      clientHello[1] != kHelloVersion) {
    return fail("bad client hello");
  }
  if (identity == nullptr) return fail("no identity");

  EvpPkeyPtr ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bytes ephemeralPoint = ephemeral ? p256PointOf(ephemeral.get()) : Bytes{};
  if (ephemeralPoint.size() != kP256PointSize) {
    ERR_clear_error();
    return fail("keygen");
  }
  std::array<std::uint8_t, kChallengeSize> challenge{};
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    ERR_clear_error();
    return fail("rand");
  }

  ByteView clientPoint = clientHello.subspan(2, kP256PointSize);
  EvpPkeyPtr peer = termticket::P256PublicKey(clientPoint);
  std::array<std::uint8_t, 32> secret{};
  if (!peer || !ecdh(ephemeral.get(), peer.get(), secret)) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return fail("bad client key");
  }

  Bytes hostPoint = identity->PublicPoint();
  auto th = TranscriptHash(deviceID, hostPoint, clientPoint, ephemeralPoint, challenge);
  if (!th) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return fail("transcript");
  }

  auto keys = DeriveKeys(secret, *th);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!keys) return fail("keys");
  auto rx = NewRecordCipher(keys->clientToHost, kDirClientToHost);
  auto tx = NewRecordCipher(keys->hostToClient, kDirHostToClient);
  if (!rx || !tx) return fail("keys");

  Bytes sigInput(kHostSigLabel.begin(), kHostSigLabel.end());
  sigInput.insert(sigInput.end(), th->begin(), th->end());
  auto sig = identity->Sign(sigInput);
  if (!sig || sig->size() != kP256SignatureSize) return fail("sign");

  Bytes hello;
  hello.reserve(kHostHelloSize);
  hello.push_back(kTypeHostHello);
  hello.push_back(kHelloVersion);
  hello.insert(hello.end(), ephemeralPoint.begin(), ephemeralPoint.end());
  hello.insert(hello.end(), challenge.begin(), challenge.end());
  hello.insert(hello.end(), sig->begin(), sig->end());
  return HostHandshake{std::move(hello), challenge, *th, std::move(*rx), std::move(*tx)};
}

}  // namespace mossgate::termhost
