// Reads arbitrary bytes as a coding agent's hook payload: the full decoding and the
// salvage of a cut payload never crash; the decoding accepts exactly the JSON objects
// that the project's JSON reader accepts (refusing those where a known member has the
// wrong type), and
// every raw member it keeps is one valid JSON value. The salvage of any prefix of the
// input never crashes either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/attn_hookcmd.h"

using namespace mossgate;
using fuzzsupport::check;

namespace {

constexpr std::string_view kStringKeys[] = {
    "hook_event_name", "notification_type", "tool_name", "message", "type",
    "last-assistant-message", "last_assistant_message", "error", "session_id", "thread-id",
    "cwd"};

bool knownStringKey(std::string_view key) {
  for (auto k : kStringKeys)
    if (base::equalFold(k, key)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = termhost::decodeHookPayload(text);
  auto parsed = base::parseJSON(text);
  // The reader refuses numbers it cannot hold and nesting past its limit, which are
  // still well-formed JSON text.
  const bool readerLimit = !parsed && (parsed.error().find("out of range") != std::string::npos ||
                                       parsed.error().find("max depth") != std::string::npos);
  if (decoded) {
    check(readerLimit || (parsed && parsed->is_object()));
    for (const std::string* raw : {&decoded->ToolInput, &decoded->ToolResponse}) {
      if (raw->empty()) continue;
      auto v = base::parseJSON(*raw);
      check(v.has_value() || v.error().find("out of range") != std::string::npos ||
            v.error().find("max depth") != std::string::npos);
    }
  }
  if (parsed && parsed->is_object()) {
    // The reader's own text of the object (no repeated keys) is refused exactly when a
    // known text member is neither a string nor null.
    bool wrongType = false;
    for (auto it = parsed->begin(); it != parsed->end(); ++it)
      if (knownStringKey(it.key()) && !it.value().is_string() && !it.value().is_null())
        wrongType = true;
    check(termhost::decodeHookPayload(base::marshalJSON(*parsed)).has_value() == !wrongType);
  }
  (void)termhost::hookPayloadPrefix(text);
  (void)termhost::hookPayloadPrefix(text.substr(0, size / 2));
  return 0;
}
