// Feeds arbitrary bytes to the screen agent's typing cap and plan. Checks: capText keeps
// a prefix of at most 2000 scalars (all of a shorter text); every text step of a plan is
// non-empty, within its limit and never splits a surrogate pair; and the steps, read
// back (Return as a line feed, Tab as a tab), give exactly the text with its line breaks
// made line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "fuzz/fuzz_support.h"
#include "pkg/base/utf8.h"
#include "pkg/deskagent/core/typeplan.h"

namespace {

namespace da = mossgate::deskagent;
using mossgate::fuzzsupport::check;

std::u16string utf16(std::string_view s) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void checkPlan(std::string_view text, std::size_t limit) {
  std::u16string back;
  for (const da::TypeStep& st : da::TypePlan::plan(text, limit)) {
    if (st.kind == da::TypeStep::Kind::key) {
      check(st.units.empty() && (st.key == da::TypePlan::keyReturn || st.key == da::TypePlan::keyTab));
      back += st.key == da::TypePlan::keyReturn ? u'\n' : u'\t';
      continue;
    }
    check(!st.units.empty() && st.units.size() <= std::max<std::size_t>(limit, 2));
    check(!U16_IS_TRAIL(st.units.front()) && !U16_IS_LEAD(st.units.back()));
    back += st.units;
  }
  std::u16string want;
  const std::u16string u = utf16(text);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] == u'\r') {
      if (i + 1 < u.size() && u[i + 1] == u'\n') ++i;
      want += u'\n';
    } else {
      want += u[i];
    }
  }
  check(back == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the plan's limit; the rest is the text.
  const std::size_t limit = data[0] % 40;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkPlan(raw, limit);
  checkPlan(raw, da::TypePlan::maxUnits);

  // The cap sees what the message decoder gives it: valid UTF-8. Repeating the input
  // reaches the cap with small inputs.
  if (!mossgate::base::validUTF8(raw)) return 0;
  std::string big;
  while (big.size() < 8100 && !raw.empty()) big += raw;
  for (std::string_view t : {raw, std::string_view(big)}) {
    const std::string capped = da::TypePlan::capText(t);
    check(t.starts_with(capped));
    check(scalars(capped) == std::min<std::size_t>(scalars(t), da::TypePlan::maxScalars));
    check(mossgate::base::validUTF8(capped));
    checkPlan(capped, da::TypePlan::maxUnits);
  }
  return 0;
}
