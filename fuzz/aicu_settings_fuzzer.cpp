// Reads arbitrary bytes as "ai.json" and as a base address for every provider. Checks:
// nothing fails loudly; whatever the reader keeps, the writer accepts; a written file
// reads back to settings that write the same bytes again; a normalised base address
// never ends in "/" and resolves to a dial policy or a refusal word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/providers.h"
#include "pkg/aicu/settings.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;
namespace fz = mossgate::fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fz::ScratchDir& dir = fz::scratchDir();
  dir.clear();
  fz::writeAll(dir.path() + "/ai.json", text);

  const aicu::Settings read = aicu::ReadSettings(dir.path());
  check(aicu::WriteSettings(dir.path(), read).has_value());
  const std::string first = fz::readAll(dir.path() + "/ai.json");
  check(!first.empty() && first.back() == '\n');
  const aicu::Settings again = aicu::ReadSettings(dir.path());
  check(aicu::WriteSettings(dir.path(), again).has_value());
  check(fz::readAll(dir.path() + "/ai.json") == first);
  check(again.Enabled == read.Enabled && again.Provider == read.Provider && again.Model == read.Model &&
        again.Effort == read.Effort);

  for (const aicu::Provider& row : aicu::Providers()) {
    auto norm = aicu::NormBaseURLFor(text, row);
    if (!norm) {
      check(norm.error() == "bad_base_url");
      continue;
    }
    check(!norm->empty() && norm->back() != '/');
    auto dial = aicu::CheckHostFor(*norm, false, row);
    check(dial || !dial.error().empty());
    if (row.Local) check(!dial || *dial == aicu::DialLoopback);
  }
  return 0;
}
