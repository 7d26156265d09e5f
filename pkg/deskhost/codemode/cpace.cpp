#include "pkg/deskhost/codemode/cpace.h"

#include <sodium.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "pkg/base/leb128.h"
#include "pkg/deskhost/codemode/labels.h"

namespace mossgate::deskhost::codemode {

namespace {

bool sodiumReady() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool belowOrder(const CPaceScalar& s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

CPaceRandom cpaceSystemRandom() {
  return [](std::span<std::uint8_t> out) {
    if (!sodiumReady()) return false;
    ::randombytes_buf(out.data(), out.size());
    return true;
  };
}

base::Bytes cpaceGeneratorString(base::ByteView password, base::ByteView ci, base::ByteView sid) {
  base::Bytes prefixed;
  base::appendULEB128(prefixed, password.size());
  const std::size_t n = prefixed.size() + password.size();
  const std::size_t pad = n < kCPacePadTo ? kCPacePadTo - n : 0;
  base::Bytes out;
  out.reserve(2 + kCPaceDSI.size() + n + pad + 20 + ci.size() + sid.size());
  base::appendLengthPrefixed(out, base::asBytes(kCPaceDSI));
  base::appendLengthPrefixed(out, password);
  base::appendLengthPrefixed(out, base::Bytes(pad, 0));
  base::appendLengthPrefixed(out, ci);
  base::appendLengthPrefixed(out, sid);
  return out;
}

CPacePoint ristrettoFromUniform(std::span<const std::uint8_t, 64> bytes) {
  sodiumReady();
  CPacePoint p{};
  ::crypto_core_ristretto255_from_hash(p.data(), bytes.data());
  return p;
}

CPacePoint CPaceGenerator(base::ByteView password, base::ByteView ci, base::ByteView sid) {
  base::Bytes s = cpaceGeneratorString(password, ci, sid);
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> h{};
  ::SHA512(s.data(), s.size(), h.data());
  ::sodium_memzero(s.data(), s.size());
  CPacePoint g = ristrettoFromUniform(h);
  ::sodium_memzero(h.data(), h.size());
  return g;
}

std::expected<CPaceScalar, std::string> cpaceScalar(base::ByteView scalar) {
  if (scalar.size() != kCPaceScalarBytes) return std::unexpected(std::string(kErrScalarLength));
  CPaceScalar s{};
  std::copy(scalar.begin(), scalar.end(), s.begin());
  s[31] &= 0x0f;
  if (!belowOrder(s)) {
    ::sodium_memzero(s.data(), s.size());
    return std::unexpected(std::string(kErrScalarEncoding));
  }
  if (::sodium_is_zero(s.data(), s.size())) return std::unexpected(std::string(kErrZeroScalar));
  return s;
}

std::expected<CPaceScalar, std::string> CPaceSampleScalar(const CPaceRandom& random) {
  CPaceScalar raw{};
  for (;;) {
    if (!random || !random(raw)) {
      ::sodium_memzero(raw.data(), raw.size());
      return std::unexpected(std::string("cpace: random source failed"));
    }
    auto s = cpaceScalar(raw);
    ::sodium_memzero(raw.data(), raw.size());
    if (s) return s;
  }
}

std::expected<CPacePoint, std::string> CPaceMessage(base::ByteView scalar, const CPacePoint& generator) {
  return CPaceK(scalar, generator);
}

std::expected<CPacePoint, std::string> CPaceK(base::ByteView scalar, base::ByteView peerMsg) {
  auto s = cpaceScalar(scalar);
  if (!s) return std::unexpected(s.error());
  sodiumReady();
  CPacePoint out{};
  bool ok = peerMsg.size() == kCPacePointBytes && ::crypto_core_ristretto255_is_valid_point(peerMsg.data()) == 1 &&
            ::crypto_scalarmult_ristretto255(out.data(), s->data(), peerMsg.data()) == 0;
  ::sodium_memzero(s->data(), s->size());
  if (!ok) {
    ::sodium_memzero(out.data(), out.size());
    return std::unexpected(std::string(kErrInvalidPoint));
  }
  return out;
}

std::array<std::uint8_t, kCPaceISKBytes> CPaceISK(base::ByteView sid, base::ByteView k, base::ByteView initMsg,
                                                  base::ByteView initAD, base::ByteView respMsg,
                                                  base::ByteView respAD) {
  base::Bytes t;
  base::appendLengthPrefixed(t, base::asBytes(kCPaceDSIISK));
  base::appendLengthPrefixed(t, sid);
  base::appendLengthPrefixed(t, k);
  base::appendLengthPrefixed(t, initMsg);
  base::appendLengthPrefixed(t, initAD);
  base::appendLengthPrefixed(t, respMsg);
  base::appendLengthPrefixed(t, respAD);
  std::array<std::uint8_t, kCPaceISKBytes> isk{};
  ::SHA512(t.data(), t.size(), isk.data());
  ::sodium_memzero(t.data(), t.size());
  return isk;
}

namespace {

void tag(base::ByteView isk, std::string_view label, base::ByteView transcript,
         std::array<std::uint8_t, kTermTagBytes>& out) {
  base::Bytes msg(label.begin(), label.end());
  msg.insert(msg.end(), transcript.begin(), transcript.end());
  unsigned int n = 0;
  ::HMAC(EVP_sha512(), isk.data(), static_cast<int>(isk.size()), msg.data(), msg.size(), out.data(), &n);
}

}  // namespace

TermTagPair TermTags(base::ByteView isk, base::ByteView controllerMsg, base::ByteView hostMsg) {
  base::Bytes transcript;
  base::appendLengthPrefixed(transcript, controllerMsg);
  base::appendLengthPrefixed(transcript, hostMsg);
  TermTagPair p;
  tag(isk, kTermConfirmHost, transcript, p.host);
  tag(isk, kTermConfirmController, transcript, p.controller);
  return p;
}

}  // namespace mossgate::deskhost::codemode
