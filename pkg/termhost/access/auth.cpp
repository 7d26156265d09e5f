#include "pkg/termhost/access/auth.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "pkg/base/json.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string jsonText(std::string_view s) {
  return base::Json(std::string(s)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace

bool isEvm(std::string_view text) {
  if (text.size() != 42 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  return std::all_of(text.begin() + 2, text.end(), isHex);
}

bool WalletEquals(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (isEvm(a) && isEvm(b)) return equalFold(a, b);
  return a == b;
}

WalletSigFn StrictWalletVerifier(std::function<std::string()> currentOwner) {
  return [currentOwner = std::move(currentOwner)](std::string_view message, std::string_view sig,
                                                  std::string_view wallet) {
    if (!currentOwner) return false;
    if (!termticket::VerifyPersonalStrict(base::asBytes(message), sig, wallet)) return false;
    const std::string owner = currentOwner();
    return isEvm(owner) && isEvm(wallet) && equalFold(owner, wallet);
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

std::optional<std::int64_t> jsonInt(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  if (raw.empty() || raw.find_first_of(".eE\"") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const char* first = raw.data();
  if (*first == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(first, raw.data() + raw.size(), v, 10);
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return v;
}

std::optional<std::string> jsonString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  auto j = base::parseJSON(raw);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

std::optional<std::map<std::string, std::string>> rawMembers(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Numbers keep their kind through dump: integers print without "." or exponent,
    // every other number with one of them.
    out[it.key()] = it.value().dump(-1, ' ', false, base::Json::error_handler_t::replace);
  }
  return out;
}

std::optional<AuthFieldsV1> authFields(std::string_view record) {
  auto m = rawMembers(record);
  if (!m) return std::nullopt;
  auto get = [&](const char* k) -> std::string_view {
    auto it = m->find(k);
    return it == m->end() ? std::string_view{} : std::string_view(it->second);
  };
  auto v = jsonInt(get("v"));
  if (!v || *v != 1) return std::nullopt;
  auto ticket = jsonString(get("ticket"));
  auto minute = jsonInt(get("minute"));
  auto sig = jsonString(get("sig"));
  if (!ticket || !minute || !sig) return std::nullopt;
  return AuthFieldsV1{std::move(*ticket), *minute, std::move(*sig)};
}

bool isV2(std::string_view record) {
  auto m = rawMembers(record);
  if (!m) return false;
  if (m->count("auth") != 0) return true;
  auto it = m->find("v");
  if (it == m->end()) return false;
  auto v = jsonInt(it->second);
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
  return std::all_of(sig.begin() + 2, sig.end(), isHex);
}

std::string walletLabel(std::string_view wallet) {
  if (wallet.size() <= 10) return std::string(wallet);
  return std::string(wallet.substr(0, 6)) + ".." + std::string(wallet.substr(wallet.size() - 4));
}

}  // namespace mossgate::termhost
