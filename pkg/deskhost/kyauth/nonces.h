// The owner-wallet authorizer's memory of used nonces: a nonce counts once within 6
// minutes. At most 4096 are kept; when more are held, the expired ones are dropped, and
// while more than 4096 are still unexpired every new nonce is refused (counts as used).
//
// Thread-safe: one lock guards the map; nothing else runs under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/base/timefmt.h"

namespace mossgate::deskhost::kyauth {

// How many used nonces are remembered, and for how long.
inline constexpr std::size_t kMaxNonces = 4096;
inline constexpr std::chrono::minutes kNonceMemory{6};

class NonceMemory {
 public:
  // Records nonce as used until now + 6 minutes and returns true, unless it is
  // remembered and not yet expired, or the memory is full of unexpired nonces.
  bool firstUse(const std::string& nonce, base::SysTime now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, base::SysTime> expiry_;  // under mu_
};

}  // namespace mossgate::deskhost::kyauth
