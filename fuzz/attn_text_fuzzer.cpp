// Feeds arbitrary bytes through the attention text: canonical text, cuts, display lines,
// tokens and the tool-input detail. Checks that cuts stay within their bounds and are
// prefixes, that markers are balanced and read back as the same text, and that every
// output is valid UTF-8. The first two bytes choose the cut length and the tool name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/hook.h"
#include "pkg/termhost/attn/text.h"

namespace th = mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every "⟦" is closed by a "⟧" before the next "⟦", and no "⟧" stands alone.
bool balanced(std::string_view s) {
  bool open = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(th::kAttnMarkOpen)) {
      if (open) return false;
      open = true;
    } else if (rest.starts_with(th::kAttnMarkClose)) {
      if (!open) return false;
      open = false;
    }
  }
  return !open;
}

// Canonical text written again from its tokens.
std::string rebuild(std::string_view canon) {
  std::string out;
  for (const th::AttnTok& t : th::canonTokens(canon)) {
    if (t.E.empty()) {
      out += t.T;
      continue;
    }
    out += th::kAttnMarkOpen;
    if (t.E == "sp") {
      out += "sp " + std::to_string(t.N);
    } else if (t.E == "cp") {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(t.N));
      out += buf;
    } else {
      out += t.E;
    }
    out += th::kAttnMarkClose;
  }
  return out;
}

void checkCanon(std::string_view canon) {
  check(mossgate::base::validUTF8(canon));
  check(balanced(canon));
  check(rebuild(canon) == canon);
}

void checkDisplay(std::string_view text, std::size_t max) {
  const th::DisplayCut cut = th::displayCut(text, max);
  check(cut.text.size() <= max);
  check(mossgate::base::validUTF8(cut.text));
  check(cut.bytes <= text.size());
  check(cut.lines <= 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  std::size_t lines = cut.text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(cut.text.begin(), cut.text.end(), '\n'));
  check(lines >= cut.lines);
  for (std::size_t start = 0; start <= cut.text.size();) {
    std::size_t nl = cut.text.find('\n', start);
    if (nl == std::string::npos) nl = cut.text.size();
    check(balanced(std::string_view(cut.text).substr(start, nl - start)));
    start = nl + 1;
  }
  const auto phone = th::displayLines(cut.text);
  check(phone.size() == lines);
  for (const th::AttnLine& l : phone) {
    const std::string json = l.MarshalJSON();
    check(mossgate::base::validUTF8(json));
    check(mossgate::base::parseJSON(json).has_value());
    check(json == th::jsonNoEscape(l.toJson()));
  }
}

constexpr std::string_view kTools[] = {"Bash", "exec_command", "Write", "Edit", "MultiEdit",
                                       "NotebookEdit", "apply_patch", "Read"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t n = static_cast<std::size_t>(data[0]) * 4;
  const std::string_view tool = kTools[data[1] % std::size(kTools)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Canonical forms.
  const std::string multi = th::cleanText(text, true);
  const std::string single = th::cleanText(text, false);
  checkCanon(multi);
  checkCanon(single);
  checkCanon(th::canonLine(text, true));
  check(single.find('\n') == std::string::npos);
  check(std::count(multi.begin(), multi.end(), '\n') == std::count(text.begin(), text.end(), '\n'));
  th::canonNonASCII(multi);

  // Cuts: within bounds, prefixes, never half a character or marker.
  const std::string_view raw = th::cutAtChar(text, n);
  check(raw.size() <= n || raw.size() == text.size());
  check(text.starts_with(raw));
  if (mossgate::base::validUTF8(text)) check(mossgate::base::validUTF8(raw));
  const std::string_view cut = th::cutCanon(single, n);
  check(cut.size() <= n);
  check(single.starts_with(cut));
  checkCanon(cut);

  // Display lines of the text and of the detail built from it as a tool input.
  checkDisplay(text, n);
  const std::string detail = th::hookDetail(tool, text);
  if (detail != text) {
    check(mossgate::base::validUTF8(detail));
    checkDisplay(detail, n);
  }
  return 0;
}
