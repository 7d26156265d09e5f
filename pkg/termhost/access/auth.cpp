#include "pkg/termhost/access/auth.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

namespace {

std::string jsonText(std::string_view s) {
  return base::Json(std::string(s)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace

WalletSigFn StrictWalletVerifier(std::function<std::string()> currentOwner) {
  return [currentOwner = std::move(currentOwner)](std::string_view message, std::string_view sig,
                                                  std::string_view wallet) {
    if (!currentOwner) return false;
    if (!termticket::VerifyPersonalStrict(base::asBytes(message), sig, wallet)) return false;
    const std::string owner = currentOwner();
    return termticket::SameEvmAddress(owner, wallet);
  };
}

bool NonceCache::TryAdd(std::string_view nonce, std::int64_t expiry, std::int64_t now) {
  std::lock_guard lk(mu_);
  std::erase_if(seen_, [now](const auto& e) { return e.second <= now; });
  if (nonce.empty() || seen_.find(nonce) != seen_.end()) return false;
  if (seen_.size() >= cap_) return false;
  seen_.emplace(std::string(nonce), expiry + 60);
  return true;
}

std::size_t NonceCache::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::optional<AuthFieldsV1> authFields(std::string_view record) {
  auto m = base::rawMembers(record);
  if (!m) return std::nullopt;
  auto get = [&](std::string_view k) { return base::rawMember(*m, k); };
  auto v = base::jsonInt(get("v"));
  if (!v || *v != 1) return std::nullopt;
  auto ticket = base::jsonString(get("ticket"));
  auto minute = base::jsonInt(get("minute"));
  auto sig = base::jsonString(get("sig"));
  if (!ticket || !minute || !sig) return std::nullopt;
  return AuthFieldsV1{std::move(*ticket), *minute, std::move(*sig)};
}

bool isV2(std::string_view record) {
  auto m = base::rawMembers(record);
  if (!m) return false;
  if (m->count("auth") != 0) return true;
  auto it = m->find("v");
  if (it == m->end()) return false;
  auto v = base::jsonInt(it->second);
  return v && *v == 2;
}

std::string authV2Result(std::string_view reason, const std::vector<std::string>& perms,
                         std::string_view caps) {
  if (!reason.empty()) return "{\"v\":2,\"ok\":false,\"err\":" + jsonText(reason) + "}";
  std::string out = "{\"v\":2,\"ok\":true,\"perms\":[";
  for (std::size_t i = 0; i < perms.size(); ++i) {
    if (i) out += ',';
    out += jsonText(perms[i]);
  }
  out += "],\"caps\":" + jsonText(caps) + "}";
  return out;
}

std::string authV1Result(std::string_view reason, bool ro) {
  if (!reason.empty()) return "{\"v\":1,\"ok\":false,\"err\":" + jsonText(reason) + "}";
  return ro ? "{\"v\":1,\"ok\":true,\"ro\":true}" : "{\"v\":1,\"ok\":true}";
}

bool sigFormatOK(std::string_view sig) {
  if (sig.size() != 132 || sig[0] != '0' || (sig[1] != 'x' && sig[1] != 'X')) return false;
  return base::allHex(sig.substr(2));
}

std::string walletLabel(std::string_view wallet) {
  if (wallet.size() <= 10) return std::string(wallet);
  return std::string(wallet.substr(0, 6)) + ".." + std::string(wallet.substr(wallet.size() - 4));
}

}  // namespace mossgate::termhost
