// Feeds arbitrary bytes through the file channel's request decoder and name rules:
// nothing crashes, a decoded request came from at most 8,192 bytes, a name the rules
// accept holds none of the refused characters, and a listed name is always valid UTF-8
// (unchanged when it was valid already).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/utf8.h"
#include "pkg/p2pfile/names.h"
#include "pkg/p2pfile/ops.h"

namespace pf = mossgate::p2pfile;
namespace base = mossgate::base;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::decodeRune(s.substr(i));
    if (d.rune == base::kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = pf::decodeReq(in)) {
    check(in.size() <= pf::kMaxRequest);
    if (!r->name.empty()) pf::p2pSafeName(r->name);
  }
  if (pf::p2pSafeName(in)) {
    check(!in.empty() && in.size() <= 255 && validUTF8(in));
    check(in.find_first_of("/\\:<>\"|?*") == std::string_view::npos);
    for (std::size_t i = 0; i < in.size();) {
      const auto d = base::decodeRune(in.substr(i));
      check(!pf::p2pBadRune(d.rune));
      i += d.width;
    }
    check(!in.starts_with(pf::kTempPrefix));
  }
  bool bad = false;
  const std::string listed = pf::p2pValidName(in, bad);
  check(validUTF8(listed));
  check(bad == !validUTF8(in));
  if (!bad) check(listed == in);
  pf::p2pWinBad(in);
  return 0;
}
