// EVM wallet signatures: Keccak-256, EIP-55 checksummed addresses and EIP-191
// personal-message public-key recovery on secp256k1.
//
// Pure functions, safe from any thread; nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/termticket/errors.h"

namespace mossgate::termticket {

// Keccak-256 as Ethereum uses it (the original Keccak padding 0x01, not SHA3-256's 0x06).
std::array<std::uint8_t, 32> Keccak256(base::ByteView data);

// "0x" and the 40 hexadecimal digits of a 20-byte address in EIP-55 mixed case.
std::string ChecksumAddress(base::ByteView address20);
// The EIP-55 form of an address text ("0x" or "0X" and 40 hexadecimal digits of any
// case); nullopt for any other text.
std::optional<std::string> ChecksumAddress(std::string_view address);

// True when text is "0x" or "0X" followed by exactly 40 hexadecimal digits (either case).
bool IsEvmAddress(std::string_view text);
// True when text is "0x" followed by exactly 40 lower-case hexadecimal digits: the form
// that signed statements, invites and the install pin store.
bool IsLowerEvmAddress(std::string_view text);
// Two address texts name the same address: both IsEvmAddress and equal without regard
// to letter case.
bool SameEvmAddress(std::string_view a, std::string_view b);
// Two wallet texts name the same owner: false when either is empty; SameEvmAddress when
// both are addresses; byte-exact otherwise.
bool WalletEquals(std::string_view a, std::string_view b);

// The Keccak-256 digest of the EIP-191 personal message: "\x19Ethereum Signed Message:\n",
// the message length in decimal, the message.
std::array<std::uint8_t, 32> PersonalMessageDigest(base::ByteView message);

// The EIP-55 address whose key made signature ("0x" and 130 hexadecimal digits: r ‖ s ‖ v)
// over the personal message. Refuses a capital "0X", v other than 0, 1, 27, 28, r or s
// out of range and high s. Every failure is Error::EvmSignatureInvalid.
std::expected<std::string, Error> RecoverPersonalStrict(base::ByteView message,
                                                        std::string_view signature);
// True when wallet is an address ("0x"/"0X", 40 hex digits) and the signature recovers
// to it, compared without regard to case.
bool VerifyPersonalStrict(base::ByteView message, std::string_view signature,
                          std::string_view wallet);

}  // namespace mossgate::termticket
