#include "pkg/deskhost/kyauth/authorizer.h"

#include <sys/stat.h>

#include <cmath>

#include "build_config.h"
#include "pkg/base/bytes.h"
#include "pkg/base/strings.h"
#include "pkg/p2pnonce/p2pnonce.h"
#include "pkg/termticket/desk.h"
#include "pkg/termticket/evm.h"
#include "platform/paths.h"

namespace mossgate::deskhost::kyauth {

namespace {

std::int64_t unixSeconds(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

const base::Json* replyField(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::uint32_t kyErrCode(const std::optional<base::Json>& reply) {
  if (!reply) return auth::kErrRefused;
  const base::Json* ec = replyField(*reply, "err_code");
  if (ec && ec->is_number() && ec->get<double>() == static_cast<double>(auth::kErrKyPassThrough))
    return auth::kErrKyPassThrough;
  return auth::kErrRefused;
}

std::optional<std::int64_t> wholeSeconds(const base::Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  const double d = v->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string kyReason(const std::optional<base::Json>& reply) {
  std::string out;
  if (reply) {
    if (const base::Json* r = replyField(*reply, "reason"); r && r->is_string()) {
      for (char c : r->get_ref<const std::string&>()) {
        if ((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z')) out += c;
        if (out.size() == 40) break;
      }
    }
  }
  return out.empty() ? std::string("refused") : out;
}

bool requirePinDefault() {
  if (build::isReleaseBuild()) return true;
  struct stat st {};
  return ::lstat(platform::rootSupportDir().c_str(), &st) == 0;
}

auth::Decision Authorizer::Authorize(const base::ContextPtr& ctx, const auth::Request& req) {
  auth::Decision d = authorize(ctx, req);
  if (!d.Allow && OnRefuse) OnRefuse(d.Reason);
  return d;
}

std::string Authorizer::localReason(const auth::Request& req, std::string_view paired, base::SysTime now) const {
  const auth::Claims& c = req.Claims;
  if (c.Role != 0 && c.Role != 1) return std::string(kLocalRole);
  if (c.WalletType != "evm" || !termticket::IsEvmAddress(c.Wallet)) return std::string(kLocalWalletType);
  if (paired.empty()) return std::string(kNotPaired);
  if (!base::equalFold(c.Wallet, paired)) return std::string(kLocalNotPairedWallet);
  const ownerpin::ReadResult pin = Pin ? Pin() : ownerpin::ReadResult(std::unexpected(std::string(ownerpin::kErrNoPin)));
  if (std::string why = ownerpin::Check(pin, req.DeviceID, RequirePin, paired); !why.empty())
    return std::string(kLocalPrefix) + why;
  if (std::string_view why = p2pnonce::CheckWindow(c.Nonce, req.DeviceID, unixSeconds(now), kNonceWindowMinutes);
      !why.empty())
    return std::string(kLocalPrefix) + std::string(why);
  if (!termticket::VerifyPersonalStrict(base::asBytes(c.Nonce), c.Signature, c.Wallet)) return std::string(kLocalSig);
  return {};
}

auth::Decision Authorizer::authorize(const base::ContextPtr& ctx, const auth::Request& req) {
  if (!Ky || !PairedWallet) return auth::Refusal(kNoCaller);
  if (AllowKey.size() != 32) return auth::Refusal(kNoAllowKey);
  const auth::Claims& c = req.Claims;
  const std::string paired(base::trimSpace(PairedWallet()));
  const base::SysTime now = Now ? Now() : base::SysTime(std::chrono::system_clock::now());
  if (std::string why = localReason(req, paired, now); !why.empty()) return auth::Refusal(why);
  // The nonce is used up before the call, so a refused or failed call still spends it.
  if (!nonces_.firstUse(c.Nonce, now)) return auth::Refusal(kLocalReplay);

  base::Json params = base::Json::object();
  params["wallet"] = c.Wallet;
  params["nonce"] = c.Nonce;
  params["signature"] = c.Signature;
  params["wallet_type"] = c.WalletType;
  params["timeout"] = c.Timeout;
  params["controller_ip"] = req.ControllerIP;
  const base::ContextPtr callCtx = base::Context::withTimeout(ctx, Timeout > std::chrono::nanoseconds::zero() ? Timeout : kDefaultKyTimeout);
  auto reply = Ky->DeskCall(callCtx, kMethodDeskHostAuth, params);
  callCtx->cancel();
  if (!reply) return auth::Refusal(kKyUnreachable);

  if (reply->Code != 0) {
    auth::Decision d = auth::Refusal(std::string(kKyPrefix) + kyReason(reply->Result));
    d.ErrCode = kyErrCode(reply->Result);
    return d;
  }
  const base::Json result = reply->Result.value_or(base::Json::object());
  const base::Json* allow = replyField(result, "allow");
  if (!allow || !allow->is_boolean() || !allow->get<bool>()) return auth::Refusal(kKyMalformed);
  const base::Json* w = replyField(result, "wallet");
  const std::string wallet = w && w->is_string() ? w->get<std::string>() : std::string();
  if (!base::equalFold(wallet, c.Wallet) || !base::equalFold(wallet, paired)) return auth::Refusal(kKyWalletMismatch);
  const std::optional<std::int64_t> issued = wholeSeconds(replyField(result, "issued"));
  if (!issued) return auth::Refusal(kKyAllowSignature);
  const base::Json* s = replyField(result, "sig");
  const std::string sig = s && s->is_string() ? s->get<std::string>() : std::string();
  if (auto err = termticket::VerifyDeskAllow(AllowKey, sig, req.DeviceID, c.Nonce, wallet, *issued, now)) {
    return auth::Refusal(*err == termticket::Error::DeskAllowClock ? kClockSkew : kKyAllowSignature);
  }
  auth::Decision ok;
  ok.Allow = true;
  ok.ErrCode = 0;
  ok.Reason = std::string(kApproved);
  ok.Wallet = c.Wallet;
  return ok;
}

}  // namespace mossgate::deskhost::kyauth
