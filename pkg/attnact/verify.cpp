#include "pkg/attnact/verify.h"

#include <chrono>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "pkg/attnact/keys.h"
#include "pkg/attnact/reasons.h"

namespace mossgate::attnact {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// ECDSA P-256 over SHA-256 of message with a DER signature. The library refuses a
// signature whose encoding is not the canonical DER of its two integers, and integers
// outside 1 … n−1.
bool verifyDER(EVP_PKEY* key, base::ByteView message, base::ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::expected<Decision, std::string_view> Verify(std::string_view blob, std::string_view device,
                                                 const LookupFn& lookup, const TargetFn& target,
                                                 Replay& replay, base::SysTime now) {
  auto parsed = ParseBlob(blob);
  if (!parsed) return std::unexpected(kBadFormat);
  const Decision& d = parsed->Dec;
  if (d.Device != device) return std::unexpected(kDevice);

  const std::string kid = d.KidHex();
  auto approver = lookup ? lookup(kid) : std::nullopt;
  if (!approver) return std::unexpected(kUnknownKey);
  auto key = ParsePublicKey(approver->Pub);
  if (!key || KeyID(approver->Pub) != kid) return std::unexpected(kUnknownKey);
  if (!verifyDER(key.get(), parsed->Message, parsed->Signature)) return std::unexpected(kBadSig);

  // The times are any 64-bit values: compare in 128 bits so that no difference or sum
  // can wrap around and slip past a check.
  using Wide = __int128;
  const Wide issued = d.Issued, exp = d.Exp;
  const Wide nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (issued >= exp || exp - issued > kMaxDecisionLifetime) return std::unexpected(kLifetime);
  if (issued > nowSec + kDecisionSkew) return std::unexpected(kTooEarly);
  if (exp + kDecisionSkew < nowSec) return std::unexpected(kExpired);

  const std::string attn = d.AttnHex();
  auto same = [&](const std::optional<Target>& t) { return t && t->Sid == d.Sid && t->Attn == attn; };
  if (auto t = target ? target(d.Sid) : std::nullopt; same(t) && t->TooSoon) {
    return std::unexpected(kTooSoon);
  }

  // From here the decision's expiry lies within a few minutes of now, so the remember-until
  // time fits the clock's range.
  const base::SysTime until{std::chrono::seconds(d.Exp + kDecisionSkew)};
  const Replay::Result use = replay.Use(d.Nonce, until, now);
  if (use.full) return std::unexpected(kBusy);
  if (!use.accepted) return std::unexpected(kReplay);

  auto t = target ? target(d.Sid) : std::nullopt;
  if (!same(t)) return std::unexpected(kStale);
  if (!t->Answerable) return std::unexpected(kNotAnswerable);
  if (DetailHash(t->Tool, t->Detail) != d.DetailHash) return std::unexpected(kDetail);
  if ((d.Choice == kChoiceApprove && !t->Approve) || (d.Choice == kChoiceDeny && !t->Deny)) {
    return std::unexpected(kNotPermitted);
  }
  return d;
}

}  // namespace mossgate::attnact
