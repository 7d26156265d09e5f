// The refusal words of this package, as the host sends them to the phone. Verify's words
// are listed in the order its steps run; the enrolment words follow.
#pragma once

#include <string_view>

namespace mossgate::attnact {

// Decisions (Verify) and the format checks (ParseBlob).
inline constexpr std::string_view kBadFormat = "bad_format";
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kUnknownKey = "unknown_key";
inline constexpr std::string_view kBadSig = "bad_sig";
inline constexpr std::string_view kLifetime = "lifetime";
inline constexpr std::string_view kTooEarly = "too_early";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kTooSoon = "too_soon";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kReplay = "replay";
inline constexpr std::string_view kStale = "stale";
inline constexpr std::string_view kNotAnswerable = "not_answerable";
inline constexpr std::string_view kDetail = "detail";
inline constexpr std::string_view kNotPermitted = "not_permitted";

// Enrolment (VerifyEnrolment) uses kBadFormat, kDevice, kNotPermitted, kExpired, kBadSig
// and kReplay.

// Offers (Offer): why approve, or both answers, are withheld.
inline constexpr std::string_view kOfferOff = "off";
inline constexpr std::string_view kOfferCut = "cut";
inline constexpr std::string_view kOfferSize = "size";
inline constexpr std::string_view kOfferTool = "tool";
inline constexpr std::string_view kOfferPattern = "pattern";
// kNotAnswerable is the offer's word too.

// SealResult: the secure random source failed; the cipher failed (a broken library).
inline constexpr std::string_view kNoRandom = "attnact: random source failed";
inline constexpr std::string_view kSealFailed = "attnact: seal failed";

}  // namespace mossgate::attnact
