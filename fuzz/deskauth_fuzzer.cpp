// Desktop access tokens and owner pin files from arbitrary bytes: nothing may crash; a
// parsed token always satisfies the checks its form promises (a code of 8 to 16 letters
// and digits only in code mode, an owner token's wallet, nonce and signature in shape),
// a refusal always has a word, and a pin that parses encodes to bytes that parse back
// to the same pin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/ownerpin/pin.h"

namespace auth = mossgate::deskhost::auth;
namespace ownerpin = mossgate::deskhost::ownerpin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool codeMode : {false, true}) {
    auto c = auth::ParseTokenMode(text, codeMode);
    if (!c) {
      if (c.error().Reason.empty()) std::abort();
      continue;
    }
    if (c->Form == auth::kFormCode) {
      if (!codeMode || !auth::codeShape(c->Code, 8, 16) || !c->Wallet.empty()) std::abort();
    } else if (c->Form == auth::kFormJSON || c->Form == auth::kFormDot) {
      if (c->WalletType != "evm" || c->Wallet.size() != 42 || c->Signature.size() != 132 || c->Nonce.empty() ||
          c->Nonce.size() > 256 || (c->Role != 0 && c->Role != 1) || c->Timeout < 0 || !c->Code.empty())
        std::abort();
    } else {
      std::abort();
    }
    if (c->Form == auth::kFormCode && c->String() != "Claims{code}") std::abort();
  }
  if (auto pin = ownerpin::Parse(text)) {
    auto bytes = pin->Unowned() ? ownerpin::EncodeUnowned(pin->DeviceID) : ownerpin::Encode(pin->DeviceID, pin->Wallet);
    if (!bytes) std::abort();
    auto again = ownerpin::Parse(*bytes);
    if (!again || *again != *pin) std::abort();
  }
  return 0;
}
