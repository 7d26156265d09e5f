// Feeds arbitrary bytes through the security page's request decoder and the text
// cleaning of security events. Checks that secClean gives printable ASCII within its
// length, and that a decoded request's texts clean the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/termhost/owner/security.h"
#include "pkg/termhost/exec/sec_alerts.h"

namespace th = mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void cleanOK(std::string_view s, std::size_t n) {
  const std::string c = th::secClean(s, n);
  check(c.size() <= n);
  for (char ch : c) check(ch >= 0x20 && ch <= 0x7e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  cleanOK(in, 16);
  cleanOK(in, 40);
  if (auto r = th::decodeSecReq(in)) {
    cleanOK(r->op, 16);
    cleanOK(r->id, 24);
    cleanOK(r->name, 40);
  }
  th::SecAlertLog log;
  log.raise(in.substr(0, 20), in, in.substr(size / 2), 1, [] { return std::string(32, 'a'); });
  check(log.events().size() == 1 && log.events()[0].What.size() <= th::kSecWhatMax);
  return 0;
}
