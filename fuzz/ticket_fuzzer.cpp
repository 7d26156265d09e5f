// Feeds arbitrary bytes to the ticket and signed-text verifiers. Mode 0 verifies the
// input as a ticket text; mode 1 signs the input as claims with a fixed ticket key so
// that claim decoding and the claim rules are reached; mode 2 recovers a wallet from a
// personal-message signature; mode 3 runs the key-text checks; mode 4 the desktop
// allows. Checks: nothing crashes; a verified ticket meets the claim rules, has the
// wanted kind and is within its lifetime; a recovered address is in EIP-55 form.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "fuzz/fuzz_support.h"
#include "pkg/base/base64.h"
#include "pkg/termticket/desk.h"
#include "pkg/termticket/evm.h"
#include "pkg/termticket/ticket.h"

namespace {

namespace base = mossgate::base;
namespace tt = mossgate::termticket;

using mossgate::fuzzsupport::check;

const base::Bytes kSeed(32, 0x42);

base::Bytes publicKey() {
  static const base::Bytes pub = [] {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size());
    base::Bytes out(32);
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(k, out.data(), &len);
    EVP_PKEY_free(k);
    return out;
  }();
  return pub;
}

std::string signTicket(std::string_view claims) {
  base::Bytes msg(tt::kTicketSigLabel.begin(), tt::kTicketSigLabel.end());
  msg.insert(msg.end(), claims.begin(), claims.end());
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  base::Bytes sig(64);
  size_t len = sig.size();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return base::encodeBase64(claims, base::Base64::RawURL) + "." +
         base::encodeBase64(sig, base::Base64::RawURL);
}

void checkVerified(const tt::Ticket& t, std::string_view kind, std::int64_t now) {
  check(!tt::checkClaims(t).has_value());
  check(t.Typ == kind);
  check(now + 60 >= t.Iat && now < t.Exp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::int64_t now = 1700000000;
  const auto nowTime = base::SysTime(std::chrono::seconds(now));
  static const char* kinds[] = {"term", "term-host", "term-guest", "term-code"};
  const char* kind = kinds[(mode >> 4) & 3];

  switch (mode % 5) {
    case 0: {
      auto t = tt::Verify(in, publicKey(), nowTime, kind);
      if (t) checkVerified(*t, kind, now);
      break;
    }
    case 1: {
      if (in.empty() || in.size() > 3000) break;
      auto t = tt::Verify(signTicket(in), publicKey(), nowTime, kind);
      if (t) checkVerified(*t, kind, now);
      break;
    }
    case 2: {
      std::size_t cut = in.size() > 132 ? in.size() - 132 : 0;
      auto addr = tt::RecoverPersonalStrict(base::asBytes(in.substr(0, cut)), in.substr(cut));
      if (addr) {
        check(addr->size() == 42 && tt::ChecksumAddress(std::string_view(*addr)) == *addr);
        check(tt::VerifyPersonalStrict(base::asBytes(in.substr(0, cut)), in.substr(cut), *addr));
      }
      (void)tt::ChecksumAddress(in);
      break;
    }
    case 3: {
      (void)tt::ParsePublicKey(in);
      bool canonical = tt::CanonicalKey(in);
      check(!canonical || tt::ValidHostKey(in));
      check(canonical == !tt::KeyID(in).empty());
      (void)tt::ValidDelegID(in);
      (void)tt::ValidDelegHash(in);
      std::size_t cut = std::min<std::size_t>(in.size(), 88);
      (void)tt::VerifyCliSig(in.substr(0, cut), "m", in.substr(cut));
      break;
    }
    case 4: {
      std::size_t a = in.size() / 3, b = 2 * in.size() / 3;
      (void)tt::VerifyDeskAllow(publicKey(), in.substr(0, a), in.substr(a, b - a), in.substr(b), "0xabc",
                                static_cast<std::int64_t>(mode) << 56, nowTime);
      (void)tt::VerifyDeskCodeAllow(publicKey(), in.substr(0, a), in.substr(a, b - a), in.substr(b),
                                    now, nowTime);
      break;
    }
  }
  return 0;
}
