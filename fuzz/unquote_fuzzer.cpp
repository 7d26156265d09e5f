// Feeds arbitrary bytes to the unquoting of Go string literals and to the audit-line
// parser: nothing crashes; quoting then unquoting gives the bytes back; a literal that
// unquotes is also found as a prefix spanning all of it, and its text quotes and
// unquotes back to itself; every parsed audit pair has a key without "=" or blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/quote.h"
#include "pkg/termhost/share/session_audit.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = mossgate::base;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(base::unquote(base::quote(in)) == std::string(in));
  check(base::unquote(base::quoteASCII(in)) == std::string(in));
  if (auto u = base::unquote(in)) {
    auto p = base::unquotePrefix(in);
    check(p && p->size == in.size() && p->text == *u);
    check(base::unquote(base::quote(*u)) == *u);
  }
  if (auto p = base::unquotePrefix(in)) {
    check(p->size >= 2 && p->size <= in.size() && in[p->size - 1] == '"');
    check(base::unquote(in.substr(0, p->size)) == p->text);
  }
  const auto parsed = mossgate::termhost::ParseAuditLine(in);
  for (const auto& [k, v] : parsed.pairs) {
    check(!k.empty() && k.find('=') == std::string::npos && k.find(' ') == std::string::npos);
  }
  return 0;
}
