#include "pkg/termhost/access/code_term.h"

#include <unistd.h>

#include <cctype>
#include <mutex>
#include <openssl/sha.h>

#include "pkg/base/hex.h"
#include "pkg/base/leb128.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/access/auth.h"
#include "pkg/termhost/session/policy.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

namespace {

void sha256(base::ByteView in, unsigned char out[SHA256_DIGEST_LENGTH]) {
  ::SHA256(in.data(), in.size(), out);
}

}  // namespace

void CodeAuth::SetGate(std::shared_ptr<CodeGate> gate) {
  std::unique_lock lk(mu_);
  set_ = std::move(gate);
}

void CodeAuth::SetOnLive(std::function<void(int)> fn) {
  std::unique_lock lk(mu_);
  onLive_ = std::move(fn);
}

std::shared_ptr<CodeGate> CodeAuth::gate() const {
  std::shared_lock lk(mu_);
  return set_ ? set_ : Gate;
}

std::string CodeAuth::reason() const {
  auto g = gate();
  if (!g) return std::string(kCodeOff);
  if ((Euid ? Euid() : static_cast<unsigned>(::geteuid())) == 0) return std::string(kCodeRoot);
  if (Policy) {
    if (std::string p = Policy(); !p.empty()) return p;
  }
  if (!g->TermAllowed()) return std::string(kCodeTermOff);
  return {};
}

bool CodeAuth::watchOnly() const {
  std::function<bool()> fn;
  {
    std::shared_lock lk(mu_);
    fn = WatchOnly;
  }
  return fn ? fn() : false;
}

void CodeAuth::onLive(int count) const {
  std::function<void(int)> fn;
  {
    std::shared_lock lk(mu_);
    fn = onLive_;
  }
  if (fn) fn(count);
}

std::string codeReason(const CodeAuth* a) { return a ? a->reason() : std::string(kCodeOff); }

std::optional<CodeFields> codeAuthFields(std::string_view record) {
  auto m = base::rawMembers(record);
  if (!m) return std::nullopt;
  auto get = [&](std::string_view k) { return base::rawMember(*m, k); };
  auto v = base::jsonInt(get("v"));
  if (!v || *v != 1) return std::nullopt;
  auto minute = base::jsonInt(get("minute"));
  auto ticket = base::jsonString(get("ticket"));
  if (!minute || !ticket) return std::nullopt;
  auto cpace = base::jsonString(get("cpace"));
  return CodeFields{std::move(*ticket), *minute, cpace ? std::move(*cpace) : std::string()};
}

std::string codeDelegID(std::string_view wallet, std::uint64_t gen) {
  const std::string text = "code:" + base::lowerASCII(wallet) + ":" + std::to_string(gen);
  unsigned char d[SHA256_DIGEST_LENGTH];
  sha256(base::asBytes(text), d);
  return "code-" + base::LowerHex(base::ByteView(d, 8));
}

Actor codeActor(std::string_view wallet, std::uint64_t gen, std::string_view who, base::SysTime now) {
  Actor a;
  a.Kind = std::string(kActorCli);
  a.Name = "code";
  a.Code = true;
  a.Wallet = base::lowerASCII(wallet);
  a.Who = std::string(who);
  a.Perms = {"shell"};
  a.Expires = now + std::chrono::hours(24 * 36500);
  a.DelegID = codeDelegID(wallet, gen);
  return a;
}

std::string codePolicy(const HostPolicy& policy, const CodeLinkView* ky) {
  if (std::string r = policy.CodeReason(); !r.empty()) return r;
  if (!ky) return {};
  if (!ky->CodeEnabled()) return "ky_code_off";
  if (!policy.KyEnabled()) return std::string(kReasonKillSwitch);
  if (!ky->PairedWallet().empty() && !termticket::IsEvmAddress(policy.Wallet())) return std::string(kReasonLoggedOut);
  return {};
}

base::Bytes TermCI(std::string_view deviceID, base::ByteView hostPoint, std::string_view nonce) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  sha256(hostPoint, d);
  base::Bytes out;
  base::appendLengthPrefixed(out, base::asBytes(std::string_view("mossgate-term-code-cpace:v1")));
  base::appendLengthPrefixed(out, base::asBytes(deviceID));
  base::appendLengthPrefixed(out, base::ByteView(d, sizeof d));
  base::appendLengthPrefixed(out, base::asBytes(nonce));
  return out;
}

}  // namespace mossgate::termhost
