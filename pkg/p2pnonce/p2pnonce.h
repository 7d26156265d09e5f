// The peer nonce: the text a desktop controller has its wallet sign when it asks the
// host directly for a remote-desktop session,
// "mossgate-p2p-auth:v2:<device>:<minute>:<random>". This package checks its shape, the
// device it names and its freshness; the signature is the caller's business.
//
// Pure functions: the caller passes the time; safe from any thread; nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::p2pnonce {

inline constexpr std::string_view kLabel = "mossgate-p2p-auth";
inline constexpr std::string_view kVersion = "v2";
inline constexpr std::size_t kMaxNonceSize = 256;

// Reasons of CheckWindow.
inline constexpr std::string_view kNonceMalformed = "nonce_malformed";
inline constexpr std::string_view kNonceWrongDevice = "nonce_wrong_device";
inline constexpr std::string_view kNonceStale = "nonce_stale";

struct Nonce {
  std::string Device;       // 1 to 64 letters, digits, "_" and "-"
  std::int64_t Minute = 0;  // the controller's clock in whole minutes since the epoch
  std::string Random;       // 8 to 64 letters and digits
};

// The fields of a well-formed nonce (at most 256 bytes, exactly five ":"-separated
// fields); nullopt otherwise.
std::optional<Nonce> Parse(std::string_view nonce);

// "" when the nonce is well formed, names device (which must not be empty) and its
// minute lies within window minutes of now (Unix seconds) either way; a window below 1
// counts as 1. Otherwise kNonceMalformed, kNonceWrongDevice or kNonceStale.
std::string_view CheckWindow(std::string_view nonce, std::string_view device, std::int64_t now,
                             std::int64_t window);

}  // namespace mossgate::p2pnonce
