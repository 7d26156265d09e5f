// The file channel's negotiation texts: the page's offer (sub-op 20), the rules on its
// candidates and on the host's own addresses, the error payload (sub-op 8), and the
// host-wide count of open channels. Pure functions (the count aside); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"

namespace mossgate::p2pfile {

// Sub-operation bytes that begin a file frame's payload.
inline constexpr std::uint8_t kSubError = 8;    // error (host) or close (page)
inline constexpr std::uint8_t kSubOffer = 20;   // the page's offer
inline constexpr std::uint8_t kSubAnswer = 21;  // the host's answer
inline constexpr std::uint8_t kSubClose = 23;   // close notice, both ways

// Error codes of sub-op 8.
inline constexpr std::uint16_t kErrOffer = 1;        // "bad_offer", "pc_failed"
inline constexpr std::uint16_t kErrBusy = 3;         // "busy"
inline constexpr std::uint16_t kErrRefused = 5;      // "not_permitted", "watch_only"
inline constexpr std::uint16_t kErrUnsupported = 13; // "unsupported"

inline constexpr std::size_t kMaxOfferBytes = 32768;
// Channels open on the host at most.
inline constexpr int kMaxActive = 4;
// The accepted data channel's low-water mark.
inline constexpr std::uint64_t kLowThreshold = 262144;
// The only data channel label the host accepts.
inline constexpr std::string_view kLabel = "mg-file";

// The SDP of an acceptable offer payload (the bytes after the sub-op): 1 to 32,768
// bytes of JSON {"v": 1, "sdp": text} whose SDP has the shape p2pOfferShape accepts.
std::optional<std::string> ParseOffer(base::ByteView payload);
// Exactly one "m=" line, which begins "m=application ", and a line that begins
// "a=fingerprint:sha-256 " without regard to case; CR LF counts as LF.
bool p2pOfferShape(std::string_view sdp);
// The SDP without the candidates the host will not try: every "a=candidate:" line is
// dropped unless it has 8 fields or more, its 7th is "typ", its 8th "host", "srflx" or
// "prflx", and its 5th an IP address that p2pIPAllowed accepts. Other lines pass
// unchanged; lines are joined by LF (a CR before a line's LF is dropped).
std::string p2pFilterCandidates(std::string_view sdp);
// False for loopback, link-local unicast, link-local multicast and unspecified
// addresses (an IPv4 address mapped into IPv6 counts as IPv4), and for text that is no
// IP address.
bool p2pIPAllowed(std::string_view ip);
// The local interfaces' addresses that p2pIPAllowed accepts.
std::vector<std::string> p2pLocalAddresses();

// The sub-op 8 payload: [8][u16 code, little-endian][word].
base::Bytes encodeFileAbort(std::uint16_t code, std::string_view word);

// The host-wide count of open file channels; its users change it under one lock of
// theirs (the session manager's).
void Acquire();
void Release();
int Active();

}  // namespace mossgate::p2pfile
