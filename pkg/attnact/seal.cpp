#include "pkg/attnact/seal.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "pkg/attnact/labels.h"
#include "pkg/attnact/reasons.h"
#include "pkg/base/aead.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"

namespace mossgate::attnact {
namespace {

// The label, 0x00, the host's device id, 0x00, the decision's nonce as hex.
base::Bytes resultAAD(std::string_view device, std::string_view nonceHex) {
  base::Bytes aad(kResultLabel.begin(), kResultLabel.end());
  aad.push_back(0x00);
  aad.insert(aad.end(), device.begin(), device.end());
  aad.push_back(0x00);
  aad.insert(aad.end(), nonceHex.begin(), nonceHex.end());
  return aad;
}

}  // namespace

std::expected<std::string, std::string_view> SealResult(base::ByteView key, std::string_view device,
                                                         std::string_view reason, const Decision& d) {
  if (key.size() != kReportKeySize) return std::unexpected(kBadFormat);
  const std::string nonceHex = d.NonceHex();
  base::Json plain = base::Json::object();
  plain["v"] = 1;
  plain["n"] = nonceHex;
  plain["ok"] = reason.empty();
  if (!reason.empty()) plain["err"] = std::string(reason);
  const std::string text = base::marshalJSON(plain);
  const base::Bytes aad = resultAAD(device, nonceHex);

  std::uint8_t iv[base::kAesGcmNonceSize];
  if (RAND_bytes(iv, sizeof iv) != 1) {
    ERR_clear_error();
    return std::unexpected(kNoRandom);
  }
  const auto sealed = base::aesGcmSeal(key, iv, aad, base::asBytes(text));
  // With a valid key this fails only in a broken library; never hand out a half-sealed text.
  if (!sealed) return std::unexpected(kSealFailed);
  base::Bytes out;
  out.reserve(1 + sizeof iv + sealed->size());
  out.push_back(kSealVersion);
  out.insert(out.end(), iv, iv + sizeof iv);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return base::encodeBase64(base::ByteView(out), base::Base64::RawURL);
}

}  // namespace mossgate::attnact
