// The Ky link's answers for the desktop side: the paired owner wallet and the three
// desktop authorization calls.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "pkg/base/strings.h"
#include "pkg/termhost/ky/kyconn.h"
#include "pkg/termhost/store/store.h"

namespace mossgate::termhost {

using namespace std::chrono_literals;


std::string KySource::PairedWallet() const {
  auto creds = LoadCredentials(cfg_.Dir);
  if (!creds || creds->DeviceID.empty() || creds->HostToken.empty() || !creds->RejectedWallet.empty()) return "";
  const std::string wallet(base::trimSpace(creds->Wallet));
  auto [cfg, cfgErr] = LoadConfig(cfg_.Dir);
  if (!cfgErr.empty()) return "";
  const std::string expect(base::trimSpace(cfg.ExpectWallet));
  if (expect.empty() || base::equalFold(expect, wallet)) return wallet;
  return "";
}

std::expected<DeskReply, std::string> KySource::DeskCall(const base::ContextPtr& ctx, std::string_view method,
                                                         const base::Json& params) {
  if (method != "deskHostAuth" && method != "deskHostRegister" && method != "deskHostCodeAuth")
    return std::unexpected(std::string(kErrDeskMethod));
  auto creds = ensureOnline(ctx);
  if (!creds) return std::unexpected(std::string(kErrDeskUnreachable));
  const std::string token = onlineToken(cfg_.Now(), 0s, *creds);
  if (token.empty() || (method == "deskHostAuth" && token != creds->HostToken))
    return std::unexpected(std::string(kErrDeskUnreachable));
  auto reply = call(ctx, method, token, params);
  if (!reply) return std::unexpected(std::string(kErrDeskUnreachable));
  DeskReply out;
  if (const base::Json* code = base::member(*reply, "code"); code && code->is_number()) {
    if (code->is_number_unsigned()) {
      const auto u = code->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out.Code = static_cast<std::int64_t>(u);
    } else if (code->is_number_integer()) {
      out.Code = code->get<std::int64_t>();
    } else {
      const double d = code->get<double>();
      if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) out.Code = static_cast<std::int64_t>(d);
    }
  }
  if (const base::Json* result = base::member(*reply, "result"); result && result->is_object()) out.Result = *result;
  return out;
}

}  // namespace mossgate::termhost
