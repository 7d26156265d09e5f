// Arbitrary bytes through the strict XML tokenizer, the property-list reader and the
// polkit action mapping: nothing may crash, hang or read outside the data; a tokenizer
// error sticks, and a dictionary that is read never nests deeper than the limit.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "pkg/hostsys/authz.h"
#include "pkg/hostsys/rule.h"
#include "pkg/hostsys/xmltok.h"

namespace {

int depthOf(const mossgate::hostsys::PlistValue& v) {
  int deepest = 0;
  if (const auto* d = std::get_if<mossgate::hostsys::PlistDict>(&v.v))
    for (const auto& [k, e] : *d) deepest = std::max(deepest, 1 + depthOf(e));
  if (const auto* a = std::get_if<mossgate::hostsys::PlistArray>(&v.v))
    for (const auto& e : *a) deepest = std::max(deepest, 1 + depthOf(e));
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool html : {true, false}) {
    mossgate::hostsys::XMLTokenizer tok(in, html);
    for (std::size_t n = 0;; ++n) {
      auto t = tok.next();
      if (!t) {
        if (tok.next()) std::abort();  // errors stick
        break;
      }
      if (!*t) break;
      if (n > 2 * size + 2) std::abort();  // every token takes input, save the end of "<a/>"
    }
  }
  if (auto d = mossgate::hostsys::ParsePlistDict(in)) {
    if (depthOf(mossgate::hostsys::PlistValue(*d)) > mossgate::hostsys::kMaxPlistDepth + 1) std::abort();
    (void)mossgate::hostsys::RuleMatches(&*d);
  }
  if (auto d = mossgate::hostsys::PolicyRule(in, mossgate::hostsys::kRightName)) (void)mossgate::hostsys::RuleMatches(&*d);
  return 0;
}
