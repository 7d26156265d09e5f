#include "pkg/attnact/enrolment.h"

#include <chrono>

#include <re2/re2.h>

#include "pkg/attnact/decision.h"
#include "pkg/attnact/keys.h"
#include "pkg/attnact/labels.h"
#include "pkg/attnact/reasons.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termticket/evm.h"

namespace mossgate::attnact {
namespace {

bool validNonce(std::string_view n) { return n.size() == 32 && base::allLowerHex(n); }

const RE2& namePattern() {
  static const RE2 re(R"(^[\p{L}\p{N} ._'()-]{1,40}$)");
  return re;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || !base::validUTF8(name)) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  return RE2::FullMatch(name, namePattern());
}

bool Enrolment::Valid() const {
  return ParsePublicKey(Pub) != nullptr && ValidDeviceID(Device) && termticket::IsEvmAddress(Wallet) &&
         ValidName(Name) && (Platform == "android" || Platform == "ios") && validNonce(Nonce) && Issued > 0;
}

std::string Enrolment::Statement() const {
  std::string s;
  s.append(kEnrolLabel).append(":").append(Device).append(":").append(KeyID(Pub)).append("\n");
  s.append(kEnrolNotice).append("\n");
  s.append("PC: ").append(Device).append("\n");
  s.append("Phone: ").append(Name).append(" (").append(Platform).append(")\n");
  s.append("Wallet: ").append(base::lowerASCII(Wallet)).append("\n");
  s.append("Nonce: ").append(Nonce).append("\n");
  s.append("Issued: ").append(std::to_string(Issued));
  return s;
}

bool WalletSignatureCheck(base::ByteView statement, std::string_view signature, std::string_view wallet) {
  return termticket::VerifyPersonalStrict(statement, signature, wallet);
}

std::expected<void, std::string_view> VerifyEnrolment(std::string_view signature, std::string_view device,
                                                      std::string_view ownerWallet, const NonceUseFn& useNonce,
                                                      const SignatureCheckFn& checkSignature,
                                                      const Enrolment& e, base::SysTime now) {
  if (!e.Valid()) return std::unexpected(kBadFormat);
  if (e.Device != device) return std::unexpected(kDevice);
  if (!base::equalFold(e.Wallet, ownerWallet)) return std::unexpected(kNotPermitted);
  const std::int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Issued is any positive 64-bit value: take the difference in 128 bits so it cannot wrap.
  const __int128 skew = static_cast<__int128>(nowSec) - e.Issued;
  if (skew > kEnrolSkew || skew < -kEnrolSkew) return std::unexpected(kExpired);
  const std::string statement = e.Statement();
  if (!checkSignature || !checkSignature(base::asBytes(statement), signature, ownerWallet)) {
    return std::unexpected(kBadSig);
  }
  if (!useNonce || !useNonce(e.Nonce)) return std::unexpected(kReplay);
  return {};
}

}  // namespace mossgate::attnact
