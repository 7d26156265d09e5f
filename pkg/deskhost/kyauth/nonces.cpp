#include "pkg/deskhost/kyauth/nonces.h"

namespace mossgate::deskhost::kyauth {

bool NonceMemory::firstUse(const std::string& nonce, base::SysTime now) {
  std::lock_guard lock(mu_);
  if (expiry_.size() > kMaxNonces) {
    std::erase_if(expiry_, [&](const auto& kv) { return kv.second < now; });
    if (expiry_.size() > kMaxNonces) return false;
  }
  if (auto it = expiry_.find(nonce); it != expiry_.end() && !(it->second < now)) return false;
  expiry_[nonce] = now + kNonceMemory;
  return true;
}

std::size_t NonceMemory::size() const {
  std::lock_guard lock(mu_);
  return expiry_.size();
}

}  // namespace mossgate::deskhost::kyauth
