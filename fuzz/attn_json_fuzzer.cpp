// Reads arbitrary bytes with the agent setup's JSON editor: the lossless check and the
// parser never crash, and whatever the parser accepts encodes to valid UTF-8 that passes
// the lossless check and parses back to the same model (key order and number text
// included), the encoding being a fixed point. The file edit of the same bytes agrees
// with the parser, and the line diff of the two halves of the input stays well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/utf8.h"
#include "pkg/termhost/supervise/setup.h"
#include "pkg/termhost/supervise/setup_json.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const bool lossless = ojLossless(text).has_value();
  auto v = ojParse(text);
  if (v) {
    const std::string enc = ojEncode(*v);
    check(mossgate::base::validUTF8(enc));
    check(ojLossless(enc).has_value());
    auto again = ojParse(enc);
    check(again.has_value());
    check(*again == *v);
    check(ojEncode(*again) == enc);
  } else {
    check(!v.error().empty());
  }

  // The file edit: accepted only for a lossless text whose top value is an object (or
  // blank), and then its output holds the new key at the end.
  const FileEdit edit = attnJSONEdit([](ojObj& root) -> std::expected<bool, std::string> {
    root.set("mossgate", ojVal::integer(1));
    return true;
  });
  auto r = edit("/f.json", text, true);
  if (r) {
    check(r->changed);
    auto out = ojParse(r->bytes);
    check(out.has_value() && out->isObject());
    const auto& keys = out->obj().keys;
    check(!keys.empty() && keys.back() == "mossgate");
    if (v) check(lossless && v->isObject());
  } else {
    check(!r.error().empty());
  }

  // The diff of the two halves: every line is a kept, removed or added line, or the
  // one line that says the whole file is replaced.
  const std::string diff = lineDiff(std::string_view(text).substr(0, size / 2), std::string_view(text).substr(size / 2));
  std::size_t pos = 0;
  while (pos < diff.size()) {
    check(diff[pos] == ' ' || diff[pos] == '+' || diff[pos] == '-' || diff[pos] == '(');
    const auto nl = diff.find('\n', pos);
    check(nl != std::string::npos);
    pos = nl + 1;
  }
  return 0;
}
