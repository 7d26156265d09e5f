// The sealed result of a phone action: tells the phone what became of its decision,
// readable only with the attention report key.
//
// Plain text: {"v":1,"n":<nonce hex>,"ok":<reason empty>,"err":<reason, left out when
// empty>}. Cipher: AES-256-GCM with the 32-byte report key, a fresh 12-byte nonce and a
// 16-byte tag; additional data kResultLabel ‖ 0x00 ‖ device id ‖ 0x00 ‖ nonce hex.
// Output: base64url without padding of 0x01 ‖ GCM nonce ‖ ciphertext ‖ tag.
//
// Pure apart from the secure random source; safe from any thread; nothing throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/attnact/decision.h"
#include "pkg/base/bytes.h"

namespace mossgate::attnact {

inline constexpr std::size_t kReportKeySize = 32;
inline constexpr std::uint8_t kSealVersion = 1;

// Errors: kBadFormat when the key is not 32 bytes, kNoRandom when the random source
// fails (kSealFailed only from a broken cipher library). Two calls for the same decision
// give different texts.
std::expected<std::string, std::string_view> SealResult(base::ByteView key, std::string_view device,
                                                         std::string_view reason, const Decision& d);

}  // namespace mossgate::attnact
