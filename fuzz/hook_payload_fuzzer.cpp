// Reads arbitrary bytes as a coding agent's hook payload: the full decoding and the
// salvage of a cut payload never crash; the decoding accepts every JSON text that the
// project's JSON reader accepts (no fields from one that is no object, an empty field for
// a known member of another type), and every raw member it keeps is one valid JSON value. The salvage of any prefix of the
// input never crashes either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/hookcmd.h"

using namespace mossgate;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = termhost::decodeHookPayload(text);
  auto parsed = base::parseJSON(text);
  // The reader refuses numbers it cannot hold and nesting past its limit, which are
  // still well-formed JSON text.
  const bool readerLimit = !parsed && (parsed.error().find("out of range") != std::string::npos ||
                                       parsed.error().find("max depth") != std::string::npos);
  if (decoded) {
    check(readerLimit || parsed.has_value());
    for (const std::string* raw : {&decoded->ToolInput, &decoded->ToolResponse}) {
      if (raw->empty()) continue;
      auto v = base::parseJSON(*raw);
      check(v.has_value() || v.error().find("out of range") != std::string::npos ||
            v.error().find("max depth") != std::string::npos);
    }
  }
  // (The reader skips a leading byte-order mark, which is no JSON.)
  if (parsed && !text.starts_with("\xEF\xBB\xBF")) {
    check(decoded.has_value());
    if (!parsed->is_object()) check(*decoded == termhost::hookPayload{});
  }
  if (parsed && parsed->is_object()) {
    // The reader's own text of the object (no repeated keys) is decoded too.
    check(termhost::decodeHookPayload(base::marshalJSON(*parsed)).has_value());
  }
  (void)termhost::hookPayloadPrefix(text);
  (void)termhost::hookPayloadPrefix(text.substr(0, size / 2));
  return 0;
}
