#include "pkg/attnact/seal.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "pkg/attnact/labels.h"
#include "pkg/attnact/reasons.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"

namespace mossgate::attnact {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

constexpr int kGcmNonceSize = 12;
constexpr int kGcmTagSize = 16;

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

  base::Bytes out(1 + kGcmNonceSize + text.size() + kGcmTagSize);
  out[0] = kSealVersion;
  std::uint8_t* iv = out.data() + 1;
  std::uint8_t* ct = iv + kGcmNonceSize;
  if (RAND_bytes(iv, kGcmNonceSize) != 1) {
    ERR_clear_error();
    return std::unexpected(kNoRandom);
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const std::uint8_t*>(text.data()),
                        static_cast<int>(text.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) == 1 &&
      static_cast<std::size_t>(len + fin) == text.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, ct + text.size()) == 1;
  ERR_clear_error();
  // With a valid key this fails only in a broken library; never hand out a half-sealed text.
  if (!ok) return std::unexpected(kSealFailed);
  return base::encodeBase64(base::ByteView(out), base::Base64::RawURL);
}

}  // namespace mossgate::attnact
