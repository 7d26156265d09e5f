// The in-memory replay set of decision nonces: a bounded map from nonce to the time until
// which it must be remembered. A nonce once stored is refused for as long as the set
// holds it; entries are pruned only when the set is full, and only those whose time has
// passed. Nothing is written anywhere: a restart forgets the set.
//
// Thread-safe: Use may be called from any thread; the mutex guards the map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "pkg/attnact/verify.h"

namespace mossgate::attnact {

inline constexpr std::size_t kNonceSetCapacity = 4096;

class NonceSet final : public Replay {
 public:
  explicit NonceSet(std::size_t max = kNonceSetCapacity) : max_(max) {}
  NonceSet(const NonceSet&) = delete;
  NonceSet& operator=(const NonceSet&) = delete;

  // (false, false) when the nonce is present, whether or not its time has passed;
  // (false, true) when the set stays full after dropping entries remembered until before
  // now; otherwise the nonce is stored until the given time and (true, false).
  Result Use(const std::array<std::uint8_t, 16>& nonce, base::SysTime until,
             base::SysTime now) override;

  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::array<std::uint8_t, 16>, base::SysTime> seen_;  // guarded by mu_
  const std::size_t max_;
};

}  // namespace mossgate::attnact
