// The key exchange of code terminals: CPace (the CFRG's balanced PAKE) on ristretto255
// with SHA-512, the access code as password, followed by two HMAC-SHA-512 confirmation
// tags keyed with the intermediate session key. The controller is the initiator (it
// sends first), this host the responder.
//
// Every function is pure apart from CPaceSampleScalar's random source, and thread-safe.
// Callers wipe scalars, shared elements and session keys after use (sodium_memzero).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"

namespace mossgate::deskhost::codemode {

// Domain separation of the generator and of the intermediate session key.
inline constexpr std::string_view kCPaceDSI = "CPaceRistretto255";
inline constexpr std::string_view kCPaceDSIISK = "CPaceRistretto255_ISK";
// The padding rule's bound: a 128-byte hash block less one byte and the prefixed DSI.
inline constexpr std::size_t kCPacePadTo = 109;

inline constexpr std::size_t kCPaceScalarBytes = 32;
inline constexpr std::size_t kCPacePointBytes = 32;
inline constexpr std::size_t kCPaceISKBytes = 64;
inline constexpr std::size_t kTermTagBytes = 64;

// Errors.
inline constexpr std::string_view kErrScalarLength = "cpace: scalar length";
inline constexpr std::string_view kErrScalarEncoding = "invalid scalar encoding";
inline constexpr std::string_view kErrZeroScalar = "cpace: zero scalar";
inline constexpr std::string_view kErrInvalidPoint = "cpace: invalid or identity point";

using CPacePoint = std::array<std::uint8_t, kCPacePointBytes>;
using CPaceScalar = std::array<std::uint8_t, kCPaceScalarBytes>;

// Fills the span with secure random bytes; false on a read error.
using CPaceRandom = std::function<bool(std::span<std::uint8_t> out)>;
// The process's secure random source.
CPaceRandom cpaceSystemRandom();

// lv_cat(DSI, password, zero padding, channel identifier, session identifier), with
// max(0, 109 - length of the prefixed password) zero bytes of padding.
base::Bytes cpaceGeneratorString(base::ByteView password, base::ByteView ci, base::ByteView sid);
// The generator: SHA-512 of the generator string, mapped by ristretto255's one-way map.
CPacePoint CPaceGenerator(base::ByteView password, base::ByteView ci, base::ByteView sid);
// The one-way map from 64 uniform bytes to an encoded element.
CPacePoint ristrettoFromUniform(std::span<const std::uint8_t, 64> bytes);

// A copy of scalar with the top four bits of its last byte cleared, checked to be a
// canonical, non-zero 32-byte scalar.
std::expected<CPaceScalar, std::string> cpaceScalar(base::ByteView scalar);
// 32 random bytes with the top four bits cleared, drawn again until accepted.
std::expected<CPaceScalar, std::string> CPaceSampleScalar(const CPaceRandom& random);
// scalar times the generator, encoded.
std::expected<CPacePoint, std::string> CPaceMessage(base::ByteView scalar, const CPacePoint& generator);
// scalar times the peer's message; the message must be a valid 32-byte encoding and the
// product must not be the identity.
std::expected<CPacePoint, std::string> CPaceK(base::ByteView scalar, base::ByteView peerMsg);
// SHA-512 of lv_cat(DSI_ISK, sid, K) || lv_cat(initiator msg, ad) || lv_cat(responder msg, ad).
std::array<std::uint8_t, kCPaceISKBytes> CPaceISK(base::ByteView sid, base::ByteView k, base::ByteView initMsg,
                                                  base::ByteView initAD, base::ByteView respMsg,
                                                  base::ByteView respAD);

struct TermTagPair {
  std::array<std::uint8_t, kTermTagBytes> host{};
  std::array<std::uint8_t, kTermTagBytes> controller{};
};
// HMAC-SHA-512 keyed with the ISK over the side's label || lv_cat(controller msg, host msg).
TermTagPair TermTags(base::ByteView isk, base::ByteView controllerMsg, base::ByteView hostMsg);

}  // namespace mossgate::deskhost::codemode
