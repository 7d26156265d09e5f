// Reads arbitrary bytes as a browser tool's result (and, split at the first NUL byte, its
// input) the way the hook command does, then judges the facts and the text lines as the
// daemon does: nothing crashes, the facts keep their bounds, and every finding carries a
// known reason with an address shortened to scheme, host and at most a table path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/hookcmd.h"
#include "pkg/termhost/supervise/tkohint_page.h"
#include "pkg/termhost/supervise/tkohint_data.h"
#include "pkg/termhost/supervise/tkohint_judge.h"

using namespace mossgate;
using namespace mossgate::termhost;
using fuzzsupport::check;

namespace {

void checkFind(const TkoHintFind& f) {
  if (!f.found) return;
  check(f.reason == "captcha" || f.reason == "2fa" || f.reason == "sso" || f.reason == "login");
  if (f.url.empty()) return;
  check(f.url.starts_with("http://") || f.url.starts_with("https://"));
  check(f.url.find('?') == std::string::npos && f.url.find('#') == std::string::npos);
  const std::size_t path = f.url.find('/', f.url.find("://") + 3);
  check(path != std::string::npos);
  const std::string_view p = std::string_view(f.url).substr(path);
  bool known = p == "/";
  for (const tkoHintHost& r : kTkoHostReasons)
    for (std::string_view rp : r.Paths) known |= !rp.empty() && rp == p;
  for (const tkoHintPathReason& o : kTkoHintPathReasons) known |= o.Path == p;
  check(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = text.find('\0');
  const std::string_view result = text.substr(0, nul);
  const std::string_view input = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  auto b = HookBrowserOf("mcp__playwright__browser_snapshot", input, result);
  if (b) {
    check(b->URL.size() <= 2048 && b->Title.size() <= 200 && b->Marks.size() <= 8);
    check(!b->URL.empty() || !b->Title.empty() || !b->Marks.empty());
    check(base::validUTF8(b->Title));
    checkFind(TkoHintOfBrowser(b));
  }
  check(!HookBrowserOf("Bash", input, result));

  std::vector<std::string> lines;
  for (std::string_view l : base::split(result.substr(0, 4096), '\n')) lines.emplace_back(l);
  checkFind(TkoHintOfText(lines));
  checkFind(TkoHintOfBrowser(HookBrowser{.URL = std::string(result.substr(0, 2048)),
                                         .Title = std::string(input.substr(0, 200)),
                                         .Marks = {std::string(input)},
                                         .Short = true}));
  return 0;
}
