// Reads arbitrary bytes as the answer of each translating model family (Responses, Chat
// Completions, Gemini). Checks: parsing never fails loudly, every block of a reply is one
// JSON object, the Responses and Chat replies end in their native block, and the reply
// put back into a history translates into a request body of every shape that is one
// JSON object with no neutral "x_" member at its top.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/chat.h"
#include "pkg/aicu/gemini.h"
#include "pkg/aicu/responses.h"
#include "pkg/base/json.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;

namespace {

void translate(const std::vector<std::string>& blocks) {
  std::string assistant = R"({"role":"assistant","content":[)";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) assistant += ',';
    assistant += blocks[i];
  }
  assistant += "]}";
  const aicu::History h{aicu::rawText(R"({"role":"user","content":"go"})"), aicu::rawText(assistant),
                        aicu::rawText(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_0","content":[{"type":"text","text":"ok"}]}]})")};
  static const aicu::responsesModel r({}, "u", "m");
  static const aicu::chatModel c({}, "u", "m", false);
  static const aicu::geminiModel g({}, "u", "m");
  for (const auto& body : {r.body(h), c.body(h), g.body(h)}) {
    check(body.has_value());
    auto v = mossgate::base::parseJSON(*body);
    check(v.has_value() && v->is_object());
    for (auto it = v->begin(); it != v->end(); ++it) check(!it.key().starts_with("x_"));
  }
}

void see(const std::expected<aicu::parsedAnswer, aicu::ModelError>& r, bool nativeLast) {
  if (!r) {
    check(r.error().Result == "model_error" && !r.error().Detail.empty());
    return;
  }
  check(!r->stop.empty());
  for (const std::string& b : r->blocks) {
    auto v = mossgate::base::parseJSON(b);
    check(v.has_value() && v->is_object());
  }
  if (nativeLast) {
    check(!r->blocks.empty());
    check(mossgate::base::parseJSON(r->blocks.back())->value("type", "") == "x_native");
  }
  translate(r->blocks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  see(aicu::parseResponses(text), true);
  see(aicu::parseChat(text), true);
  see(aicu::parseGemini(text), false);
  return 0;
}
