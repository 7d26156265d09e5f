#include "pkg/termpair/termpair.h"

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::termpair {

std::string Fingerprint(std::string_view keyB64) {
  auto key = base::decodeBase64(keyB64, base::Base64::Std);
  if (!key || key->empty()) return "";
  auto digest = termticket::Sha256(*key);
  std::string hex = base::LowerHex(base::ByteView(digest.data(), 16));
  std::string out;
  out.reserve(39);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(hex[i]);
  }
  return out;
}

bool ValidSecret(std::string_view text) {
  if (text.size() != 43) return false;
  auto raw = base::decodeBase64(text, base::Base64::RawURL);
  return raw && raw->size() == 32;
}

}  // namespace mossgate::termpair
