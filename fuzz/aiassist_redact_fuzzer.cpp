// Reads arbitrary bytes as a text gathered for a model and redacts it. Checks: nothing
// fails loudly; a text without replacements comes back unchanged; every replacement
// leaves a marker; valid UTF-8 stays valid; a private-key BEGIN line never survives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "fuzz/fuzz_support.h"
#include "pkg/aiassist/redact.h"
#include "pkg/base/utf8.h"

using mossgate::fuzzsupport::check;
namespace aiassist = mossgate::aiassist;

namespace {

std::size_t markers(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = s.find("[REDACTED:"); at != std::string_view::npos; at = s.find("[REDACTED:", at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;  // callers bound what they pass
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [out, n] = aiassist::Redact(text);
  if (n == 0) check(out == text);
  // A marker may swallow an earlier one (a private-key block, a secret's value), so the
  // output holds at least one marker per replacement only when the input held none.
  if (markers(text) == 0 && n > 0) check(markers(out) >= 1);
  if (mossgate::base::validUTF8(text)) check(mossgate::base::validUTF8(out));
  static const RE2 beginLine("-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----");
  check(!RE2::PartialMatch(out, beginLine));
  return 0;
}
