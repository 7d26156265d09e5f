// Reads arbitrary bytes as JSON and checks that whatever is accepted writes out and reads
// back as the same value: compact and indented text both parse again, the compact text is
// a fixed point, and the output is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

using mossgate::base::Json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Quoting accepts any bytes and always yields valid UTF-8 (ASCII for quoteASCII).
  check(mossgate::base::validUTF8(mossgate::base::quote(text)));
  for (char c : mossgate::base::quoteASCII(text)) check(c >= 0x20 && c < 0x7f);

  auto value = mossgate::base::parseJSON(text);
  if (!value) {
    check(!value.error().empty());
    return 0;
  }

  const std::string compact = mossgate::base::marshalJSON(*value);
  check(mossgate::base::validUTF8(compact));
  auto again = mossgate::base::parseJSON(compact);
  check(again.has_value());
  check(*again == *value);
  check(mossgate::base::marshalJSON(*again) == compact);

  auto indented = mossgate::base::parseJSON(mossgate::base::marshalIndentJSON(*value, "\t"));
  check(indented.has_value());
  check(*indented == *value);

  // Every member is found again by its own name.
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) {
      const Json* found = mossgate::base::member(*value, key);
      check(found != nullptr && found == &member);
    }
  }
  return 0;
}
