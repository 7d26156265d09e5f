#include "pkg/termhost/store/identity.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "pkg/base/base64.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::termhost {
namespace {

using base::Bytes;
using base::ByteView;
using termticket::EvpPkeyPtr;

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The OpenSSL error queue is per thread; drop whatever a failed call left there so that
// later unrelated calls do not report it.
std::string sslError(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

bool isP256(const EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                      &len)) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == "prime256v1";
}

bool hasPrivate(const EVP_PKEY* key) {
  BIGNUM* priv = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1;
  BN_clear_free(priv);
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

Bytes p256PointOf(const EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  Bytes point;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    point.assign(kP256PointSize, 0);
    point[0] = 0x04;
    if (BN_bn2binpad(x, point.data() + 1, 32) != 32 ||
        BN_bn2binpad(y, point.data() + 33, 32) != 32) {
      point.clear();
    }
  }
  BN_free(x);
  BN_free(y);
  ERR_clear_error();
  return point;
}

std::string Identity::PublicB64() const { return base::encodeBase64(point_, base::Base64::Std); }

std::expected<Bytes, std::string> Identity::Sign(ByteView message) const {
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return std::unexpected(sslError("identity: sign init"));
  }
  size_t derLen = 0;
  if (EVP_DigestSign(md.get(), nullptr, &derLen, message.data(), message.size()) != 1) {
    return std::unexpected(sslError("identity: sign"));
  }
  Bytes der(derLen);
  if (EVP_DigestSign(md.get(), der.data(), &derLen, message.data(), message.size()) != 1) {
    return std::unexpected(sslError("identity: sign"));
  }
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return std::unexpected(sslError("identity: sign: bad signature encoding"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes out(kP256SignatureSize);
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return std::unexpected(std::string("identity: sign: signature too long"));
  }
  return out;
}

std::expected<Bytes, std::string> Identity::PrivateKeySec1DER() const {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key_.get(), &der);
  if (len <= 0) return std::unexpected(sslError("identity: encode key"));
  Bytes out(der, der + len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

std::expected<Identity, std::string> identityFromKey(EVP_PKEY* key) {
  if (!isP256(key) || !hasPrivate(key)) return std::unexpected(std::string(kErrNotP256Key));
  Bytes point = p256PointOf(key);
  if (point.empty()) return std::unexpected(std::string(kErrNotP256Key));
  if (EVP_PKEY_up_ref(key) != 1) return std::unexpected(sslError("identity: key reference"));
  return Identity(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), std::move(point));
}

std::expected<Identity, std::string> GenerateIdentity() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(sslError("identity: generate key"));
  return identityFromKey(key.get());
}

std::expected<Identity, std::string> identityFromSec1DER(ByteView der) {
  const unsigned char* p = der.data();
  EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    ERR_clear_error();
    return std::unexpected(std::string(kErrUnreadableKey));
  }
  return identityFromKey(key.get());
}

bool VerifyP256(ByteView point, ByteView message, ByteView signature) {
  return termticket::VerifyP256RS(point, message, signature, /*lowS=*/false);
}

}  // namespace mossgate::termhost
