// Feeds arbitrary bytes through the screen readers and the usage-limit reader: stripped
// text never holds ESC or a control byte other than LF and TAB, lastLines never returns
// more than asked or a blank line, and a reset time always lies within its window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/screen.h"
#include "pkg/termhost/attn/tty.h"

namespace th = mossgate::termhost;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string s = th::stripTerm(in);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    check(b == '\n' || b == '\t' || b >= 32);
  }
  const auto lines = th::lastLines(in, 6);
  check(lines.size() <= 6);
  for (const auto& l : lines) check(!l.empty() && l.back() != ' ' && l.back() != '\t');
  const std::string kind = th::PromptKind(in);
  check(kind.empty() || kind == "permission" || kind == "question");
  (void)th::attnScreen(in);
  (void)th::attnScreenMenu(in);

  static const auto zone = th::attnLoadZone("America/New_York");
  const auto now = mossgate::base::SysTime{std::chrono::seconds{1735689600}};  // 2025-01-01
  auto r = th::AttnLimit(in, now, zone);
  if (r.reset) check(*r.reset > now && *r.reset <= now + std::chrono::hours{192});
  if (auto t = th::attnLimitUntil(in, now, nullptr))
    check(*t > now && *t <= now + std::chrono::hours{192});

  (void)th::psRows(in);
  (void)th::psAgentTTY(in, 112);
  return 0;
}
