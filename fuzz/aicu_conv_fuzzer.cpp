// Reads arbitrary bytes as a model conversation and as a neutral function call. The
// history is one message per line; the call is "<function>\0<arguments>" taken from the
// first line. Checks: decoding never fails loudly, at most three screenshots survive the
// trimming and the rest carry no data, every tool result gives a text, and every block
// NeutralToBlock writes is one JSON object that the executor's reader accepts or refuses
// cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/conv.h"
#include "pkg/base/json.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  aicu::History history;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    history.push_back(aicu::rawText(std::string(text.substr(start, end - start))));
    start = end + 1;
  }
  auto msgs = aicu::parseHistory(history);
  if (msgs) {
    check(msgs->size() == history.size());
    int images = 0;
    auto see = [&](const aicu::histBlock& b) {
      if (b.Type == "image") ++images;
      if (b.Type == "text" && b.Text == aicu::kOmittedScreenshot) check(!b.Source.has_value());
    };
    for (const auto& m : *msgs) {
      for (const auto& b : m.Blocks) {
        see(b);
        for (const auto& n : b.Content) see(n);
        if (b.Type == "tool_result") check(!aicu::resultParts(b).first.empty());
      }
    }
    check(images <= aicu::kKeptScreenshots);
  } else {
    check(!msgs.error().empty());
  }

  const std::string_view first = text.substr(0, text.find('\n'));
  const std::size_t nul = first.find('\0');
  const std::string_view fn = nul == std::string_view::npos ? std::string_view("click") : first.substr(0, nul);
  const std::string_view args = nul == std::string_view::npos ? first : first.substr(nul + 1);
  const std::string block = aicu::NeutralToBlock("c1", "n1", fn, args);
  check(!block.ends_with('\n'));
  auto parsed = mossgate::base::parseJSON(block);
  check(parsed.has_value() && parsed->is_object());
  check((*parsed)["type"] == "tool_use");
  check((*parsed)["id"] == "c1");
  const auto blocks = aicu::parseBlocks({block});
  check(blocks.size() == 1);
  auto in = aicu::parseInput(blocks[0].Input);
  if (!in) check(!in.error().empty());
  return 0;
}
