// Feeds arbitrary bytes to the readers of signed phone decisions and approver enrolments:
// the blob text (as given and as the base64url of the input), the decision message, the
// enrolment fields (seven lines: device, wallet, public key in base64url, name, platform,
// nonce, issued) with their statement and wallet signature check, the phone name rule,
// the offer rule and the deny patterns. Checks: nothing crashes; an accepted blob or
// message is exactly the bytes its fields encode; Verify answers with one of its words;
// an accepted enrolment's statement has seven lines; an accepted name has its form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/attnact/decision.h"
#include "pkg/attnact/deny.h"
#include "pkg/attnact/enrolment.h"
#include "pkg/attnact/keys.h"
#include "pkg/attnact/nonce_set.h"
#include "pkg/attnact/offer.h"
#include "pkg/attnact/reasons.h"
#include "pkg/attnact/verify.h"
#include "pkg/base/base64.h"
#include "pkg/base/utf8.h"

namespace {

namespace attnact = mossgate::attnact;
namespace base = mossgate::base;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The generator of P-256: a valid approver key whose id the fuzzer's blobs may name.
const base::Bytes& generator() {
  static const base::Bytes g = [] {
    const char* hex =
        "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    base::Bytes out;
    for (std::size_t i = 0; hex[i] != 0; i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
  }();
  return g;
}

void checkBlob(std::string_view text) {
  auto b = attnact::ParseBlob(text);
  if (!b) {
    check(b.error() == attnact::kBadFormat);
    return;
  }
  check(attnact::EncodeBlob(b->Message, b->Signature) == text);
  check(attnact::encodeMessage(b->Dec) == b->Message);
  check(b->Dec.Choice == attnact::kChoiceApprove || b->Dec.Choice == attnact::kChoiceDeny);
  check(attnact::ValidDeviceID(b->Dec.Device));

  // Verify against a host that knows the named key id as the generator's key and an item
  // that matches the decision: no forged signature can pass, every answer is a word.
  attnact::NonceSet replay(2);
  const attnact::LookupFn lookup = [](std::string_view kid) -> std::optional<attnact::Approver> {
    attnact::Approver a;
    a.Kid = std::string(kid);
    a.Pub = generator();
    return a;
  };
  const attnact::TargetFn target = [&](std::uint32_t sid) -> std::optional<attnact::Target> {
    return attnact::Target{sid, b->Dec.AttnHex(), "Bash", "ls", true, true, true, false};
  };
  auto v = attnact::Verify(text, b->Dec.Device, lookup, target, replay, base::SysTime{});
  check(!v.has_value() && (v.error() == attnact::kUnknownKey || v.error() == attnact::kBadSig));
}

std::vector<std::string_view> lines(std::string_view in) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = in.find('\n', start);
    out.push_back(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

void checkEnrolment(std::string_view in) {
  auto f = lines(in);
  if (f.size() != 7) return;
  attnact::Enrolment e;
  e.Device = std::string(f[0]);
  e.Wallet = std::string(f[1]);
  if (auto pub = base::decodeBase64Strict(f[2], base::Base64::RawURL)) e.Pub = *pub;
  e.Name = std::string(f[3]);
  e.Platform = std::string(f[4]);
  e.Nonce = std::string(f[5]);
  std::int64_t issued = 0;
  for (char c : f[6]) {
    if (c < '0' || c > '9' || issued >= 900'000'000) break;  // stays within the clock's range
    issued = issued * 10 + (c - '0');
  }
  e.Issued = issued;
  const std::string statement = e.Statement();
  if (e.Valid()) check(lines(statement).size() == 7);
  auto r = attnact::VerifyEnrolment(f[6], e.Device, e.Wallet, [](std::string_view) { return true; },
                                    attnact::WalletSignatureCheck, e,
                                    base::SysTime(std::chrono::seconds(e.Issued)));
  // Random bytes are never the owner's signature.
  check(!r.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const base::ByteView bytes(data, size);

  checkBlob(in);
  if (size <= 512) checkBlob(base::encodeBase64(bytes, base::Base64::RawURL));

  if (auto d = attnact::parseMessage(bytes)) {
    check(attnact::encodeMessage(*d) == base::Bytes(bytes.begin(), bytes.end()));
  }
  if (attnact::ParsePublicKey(bytes)) check(size == attnact::kPublicKeySize && attnact::KeyID(bytes).size() == 16);

  checkEnrolment(in);

  if (attnact::ValidName(in)) {
    check(base::validUTF8(in) && size >= 1 && size <= 160 && in.front() != ' ' && in.back() != ' ');
    for (char c : in) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }

  if (size <= 4096) {
    const bool denied = attnact::denyMatch(in);
    attnact::Policy p;
    p.On = true;
    const auto r = attnact::Offer(p, attnact::Item{"permission", "Bash", std::string(in), false, true});
    check(r.Deny);
    if (r.Approve) check(!denied && base::validUTF8(in) && size >= 1 && size <= 600);
  }
  return 0;
}
