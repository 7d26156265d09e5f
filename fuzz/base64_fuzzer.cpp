// Decodes arbitrary text in every base64 form: nothing may crash, and whatever strict
// decoding accepts is the one canonical text of its bytes, while lenient decoding yields
// bytes whose canonical text decodes strictly to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/base/base64.h"

using mossgate::base::Base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Base64 enc : {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL}) {
    auto strict = mossgate::base::decodeBase64Strict(text, enc);
    if (strict && mossgate::base::encodeBase64(*strict, enc) != text) std::abort();
    auto lenient = mossgate::base::decodeBase64(text, enc);
    if (strict && (!lenient || *lenient != *strict)) std::abort();
    if (lenient) {
      auto again = mossgate::base::decodeBase64Strict(mossgate::base::encodeBase64(*lenient, enc), enc);
      if (!again || *again != *lenient) std::abort();
    }
  }
  return 0;
}
