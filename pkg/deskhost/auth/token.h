// The desktop access token: a JSON object (an owner signature or a password), a dotted
// owner token "<wallet type>.owner.<wallet>.<nonce>.<signature>[.<timeout>]", or a
// bare access code. ParseTokenMode turns it into Claims or refuses it with one reason
// word. Pure functions; thread-safe; nothing throws on any input.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "pkg/deskhost/auth/authorizer.h"

namespace mossgate::deskhost::auth {

// The longest token accepted, in bytes.
inline constexpr std::size_t kMaxTokenBytes = 4096;
// The longest token read as a bare code; longer ones are dotted tokens.
inline constexpr std::size_t kMaxBareCodeBytes = 128;
// The bounds of an access code, any accepted one and one the owner chooses.
inline constexpr std::size_t kCodeMin = 8;
inline constexpr std::size_t kCodeMax = 16;
inline constexpr std::size_t kOwnerCodeMax = 10;

// Refusal words of the parser.
inline constexpr std::string_view kTokenEmpty = "token_empty";
inline constexpr std::string_view kTokenTooLong = "token_too_long";
inline constexpr std::string_view kTokenMalformed = "token_malformed";
inline constexpr std::string_view kPasswordOnly = "password_only";
inline constexpr std::string_view kCodeMalformed = "code_malformed";
inline constexpr std::string_view kNoSignature = "no_signature";
inline constexpr std::string_view kUnknownRole = "unknown_role";
inline constexpr std::string_view kRenterRole = "renter_role";
inline constexpr std::string_view kLegacyNonceSignature = "legacy_nonce_signature";
inline constexpr std::string_view kBadTimeout = "bad_timeout";
inline constexpr std::string_view kWalletTypeNotEvm = "wallet_type_not_evm";
inline constexpr std::string_view kBadWallet = "bad_wallet";
inline constexpr std::string_view kBadNonce = "bad_nonce";
inline constexpr std::string_view kBadSignature = "bad_signature";

// The claims of token, or the refusal. codeMode says whether access codes (bare or as a
// JSON "password") are acceptable at all; without it they are refused "password_only".
std::expected<Claims, RefusedError> ParseTokenMode(std::string_view token, bool codeMode);

// True when text holds min to max bytes, all ASCII letters or digits, with at least two
// of the three classes (lower-case letter, upper-case letter, digit).
bool codeShape(std::string_view text, std::size_t min, std::size_t max);

}  // namespace mossgate::deskhost::auth
