#include "pkg/attnact/keys.h"

#include <cstdint>
#include <cstring>

#include "pkg/attnact/labels.h"
#include "pkg/base/hex.h"

namespace mossgate::attnact {
namespace {

// The P-256 field prime p, big-endian.
constexpr std::uint8_t kP256Prime[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace

termticket::EvpPkeyPtr ParsePublicKey(base::ByteView point) {
  if (point.size() != kPublicKeySize || point[0] != 0x04) return nullptr;
  // The point decoder refuses coordinates that are not reduced too; checking here keeps
  // the rule independent of the library's version.
  if (std::memcmp(point.data() + 1, kP256Prime, 32) >= 0 ||
      std::memcmp(point.data() + 33, kP256Prime, 32) >= 0) {
    return nullptr;
  }
  return termticket::P256PublicKey(point);
}

std::string KeyID(base::ByteView point) {
  base::Bytes input(kKeyIDLabel.begin(), kKeyIDLabel.end());
  input.insert(input.end(), point.begin(), point.end());
  auto digest = termticket::Sha256(input);
  return base::LowerHex(base::ByteView(digest.data(), 8));
}

}  // namespace mossgate::attnact
