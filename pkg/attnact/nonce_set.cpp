#include "pkg/attnact/nonce_set.h"

namespace mossgate::attnact {

Replay::Result NonceSet::Use(const std::array<std::uint8_t, 16>& nonce, base::SysTime until,
                             base::SysTime now) {
  std::lock_guard lock(mu_);
  if (seen_.contains(nonce)) return {false, false};
  if (seen_.size() >= max_) {
    std::erase_if(seen_, [&](const auto& entry) { return entry.second < now; });
    if (seen_.size() >= max_) return {false, true};
  }
  seen_.emplace(nonce, until);
  return {true, false};
}

std::size_t NonceSet::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace mossgate::attnact
