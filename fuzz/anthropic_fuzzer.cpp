// Reads arbitrary bytes as a Messages API answer and as the newest history message.
// Checks: nothing fails loudly; every content block kept is a JSON object whose text is a
// piece of the answer; a history the cache breakpoint accepts keeps its earlier message
// shared, gets a last message that is a JSON object, and gives a body that is one JSON
// object with the history's messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/anthropic.h"
#include "pkg/base/json.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = aicu::parseMessagesAnswer(text)) {
    for (const auto& b : r->Content) {
      if (b.empty()) continue;
      check(text.find(b) != std::string_view::npos);
      auto j = mossgate::base::parseJSON(b);
      check(j && j->is_object());
    }
  }

  const aicu::History h{aicu::rawText(R"({"role":"user","content":"<owner_instruction>go</owner_instruction>"})"),
                        aicu::rawText(std::string(text))};
  auto c = aicu::withLastCache(h);
  if (!c) return 0;
  check(c->size() == 2 && (*c)[0] == h[0]);
  auto last = mossgate::base::parseJSON(*c->back());
  check(last && last->is_object());
  aicu::MessagesParams p;
  p.Model = "m";
  p.MaxTokens = 1;
  p.Messages = &*c;
  p.Tools = aicu::anthropicTools();
  auto body = mossgate::base::parseJSON(aicu::AnthropicClient::Body(p));
  check(body && body->is_object() && (*body)["messages"].size() == 2);
  return 0;
}
