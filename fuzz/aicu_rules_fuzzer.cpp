// Reads arbitrary bytes as text the model wants to type, as a text to redact and as a
// key combination. Checks: nothing fails loudly; a combination parses into at most five
// canonical names or one of the three error forms; the redacted text keeps no Anthropic
// key after its prefix and stays valid UTF-8 when the input was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/providers_data.h"
#include "pkg/aicu/rules.h"
#include "pkg/base/utf8.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;

namespace {

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string reason = aicu::SecretReason(text);
  check(reason.empty() || reason == "hex_key" || reason == "private_key" || reason == "api_key" ||
        reason == "seed_phrase" || reason == "card_number" || reason == "password");

  const std::string red = aicu::Redact(text);
  for (std::size_t at = red.find(aicu::kAnthropicKeyPrefix); at != std::string::npos;
       at = red.find(aicu::kAnthropicKeyPrefix, at + 1)) {
    const std::size_t after = at + aicu::kAnthropicKeyPrefix.size();
    check(after >= red.size() || !keyChar(red[after]));
  }
  if (mossgate::base::validUTF8(text)) check(mossgate::base::validUTF8(red));

  const auto keys = aicu::ParseCombo(text);
  if (keys) {
    check(!keys->empty() && keys->size() <= 5);
    for (const auto& k : *keys) check(aicu::CanonKey(k) == k);
    const auto aliased = aicu::EnterAlias(*keys);
    check(aliased.size() <= keys->size());
    (void)aicu::DeleteKey(*keys);
  } else {
    const std::string& e = keys.error();
    check(e == "bad key" || e == "too many keys" || e.starts_with("unknown key "));
  }
  return 0;
}
