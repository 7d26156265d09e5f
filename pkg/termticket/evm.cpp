#include "pkg/termticket/evm.h"

#include <cstring>

#include <nettle/sha3.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::termticket {
namespace {

using base::ByteView;

constexpr std::size_t kKeccakRate = 136;  // 1600 − 2·256 bits, in bytes

// Order n of secp256k1 and n/2 rounded down, big-endian.
constexpr std::uint8_t kK1Order[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
constexpr std::uint8_t kK1HalfOrder[32] = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

void absorb(sha3_state& st, const std::uint8_t* block) {
  for (std::size_t lane = 0; lane < kKeccakRate / 8; ++lane) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | block[lane * 8 + b];
    st.a[lane] ^= v;
  }
  sha3_permute(&st);
}

bool isZero(const std::uint8_t* v) {
  for (int i = 0; i < 32; ++i)
    if (v[i] != 0) return false;
  return true;
}

const secp256k1_context* k1Context() {
  // Created once; only read-only operations (recovery) use it afterwards.
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

}  // namespace

std::array<std::uint8_t, 32> Keccak256(ByteView data) {
  sha3_state st;
  std::memset(&st, 0, sizeof st);
  std::size_t off = 0;
  while (data.size() - off >= kKeccakRate) {
    absorb(st, data.data() + off);
    off += kKeccakRate;
  }
  std::uint8_t last[kKeccakRate] = {};
  if (data.size() > off) std::memcpy(last, data.data() + off, data.size() - off);
  last[data.size() - off] ^= 0x01;
  last[kKeccakRate - 1] ^= 0x80;
  absorb(st, last);
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(st.a[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

std::string ChecksumAddress(ByteView address20) {
  std::string hex = base::LowerHex(address20);
  auto hash = Keccak256(base::asBytes(hex));
  for (std::size_t i = 0; i < hex.size(); ++i) {
    std::uint8_t nibble = (i % 2 == 0) ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    if (hex[i] >= 'a' && hex[i] <= 'f' && nibble >= 8) hex[i] = static_cast<char>(hex[i] - 32);
  }
  return "0x" + hex;
}

bool IsEvmAddress(std::string_view text) {
  return text.size() == 42 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
         base::allHex(text.substr(2));
}

bool IsLowerEvmAddress(std::string_view text) {
  return text.size() == 42 && text.starts_with("0x") && base::allLowerHex(text.substr(2));
}

bool SameEvmAddress(std::string_view a, std::string_view b) {
  return IsEvmAddress(a) && IsEvmAddress(b) && base::equalFold(a, b);
}

bool WalletEquals(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (IsEvmAddress(a) && IsEvmAddress(b)) return base::equalFold(a, b);
  return a == b;
}

std::optional<std::string> ChecksumAddress(std::string_view address) {
  if (!IsEvmAddress(address)) return std::nullopt;
  auto raw = base::decodeHex(address.substr(2));
  if (!raw) return std::nullopt;
  return ChecksumAddress(*raw);
}

std::array<std::uint8_t, 32> PersonalMessageDigest(ByteView message) {
  std::string prefix = "\x19" "Ethereum Signed Message:\n" + std::to_string(message.size());
  base::Bytes input(prefix.begin(), prefix.end());
  input.insert(input.end(), message.begin(), message.end());
  return Keccak256(input);
}

std::expected<std::string, Error> RecoverPersonalStrict(ByteView message,
                                                        std::string_view signature) {
  const auto invalid = std::unexpected(Error::EvmSignatureInvalid);
  if (signature.size() != 132 || signature.substr(0, 2) != "0x") return invalid;
  auto decoded = base::decodeHex(signature.substr(2));
  if (!decoded || decoded->size() != 65) return invalid;
  const base::Bytes& sig = *decoded;
  int v = sig[64];
  if (v == 27 || v == 28) v -= 27;
  if (v != 0 && v != 1) return invalid;
  const std::uint8_t* r = sig.data();
  const std::uint8_t* s = sig.data() + 32;
  if (isZero(r) || isZero(s) || std::memcmp(r, kK1Order, 32) >= 0 ||
      std::memcmp(s, kK1HalfOrder, 32) > 0) {
    return invalid;
  }
  auto digest = PersonalMessageDigest(message);
  const secp256k1_context* ctx = k1Context();
  if (ctx == nullptr) return invalid;
  secp256k1_ecdsa_recoverable_signature rsig;
  secp256k1_pubkey pub;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(), v) ||
      !secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data())) {
    return invalid;
  }
  std::uint8_t point[65];
  size_t len = sizeof point;
  if (!secp256k1_ec_pubkey_serialize(ctx, point, &len, &pub, SECP256K1_EC_UNCOMPRESSED) ||
      len != 65) {
    return invalid;
  }
  auto hash = Keccak256(ByteView(point + 1, 64));
  return ChecksumAddress(ByteView(hash.data() + 12, 20));
}

bool VerifyPersonalStrict(ByteView message, std::string_view signature, std::string_view wallet) {
  if (!IsEvmAddress(wallet)) return false;
  auto addr = RecoverPersonalStrict(message, signature);
  return addr && base::equalFold(*addr, wallet);
}

}  // namespace mossgate::termticket
