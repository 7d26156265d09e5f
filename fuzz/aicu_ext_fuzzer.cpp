// Reads arbitrary bytes as an outside agent's action batch (one raw action per line, the
// last line also read as the task's final history message). Checks: validation fails
// with a text or yields one known name and one JSON object without "action" per action;
// the results read back from any history give one result per action, named as it was,
// never both a text and an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/ext_model.h"
#include "pkg/base/json.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> raw;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    raw.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  auto parsed = aicu::ParseExtActions(raw);
  if (!parsed) {
    check(!parsed.error().empty());
  } else {
    check(parsed->names.size() == raw.size() && parsed->inputs.size() == raw.size());
    for (std::size_t i = 0; i < raw.size(); i++) {
      check(aicu::isExtAction(parsed->names[i]));
      auto in = mossgate::base::parseJSON(parsed->inputs[i]);
      check(in.has_value() && in->is_object() && !in->contains("action"));
    }
  }

  aicu::extBatch batch;
  for (std::size_t i = 0; i < raw.size(); i++) {
    batch.names.push_back(parsed ? parsed->names[i] : "screenshot");
    batch.ids.push_back("mcp_00000" + std::to_string(i + 1));
  }
  const auto results = aicu::extResults(batch, {aicu::rawText(raw.back())});
  check(results.size() == raw.size());
  for (std::size_t i = 0; i < results.size(); i++) {
    check(results[i].Action == batch.names[i]);
    check(results[i].Text.empty() || results[i].Error.empty());
    check(!results[i].OK || results[i].Error.empty());
  }
  return 0;
}
