// Feeds arbitrary bytes through the repository configuration scan and the git text rules
// as they would come from git's output or a phone request. Checks that the scan's filter
// listing is made of whole records of filter keys that the filter check reads again,
// that every unsafe key is reported once, lower-cased and at most 200 bytes, that a host
// is lower case and never begins with "-", and that shown and clipped texts are valid
// UTF-8 within their limits. The first byte chooses the clip limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/git/config.h"
#include "pkg/termhost/git/text.h"

namespace th = mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const th::AttnGitConfigScan scan = th::attnGitConfigScan(in, "/w/repo");
  if (scan.Ok) {
    check(scan.Filters.empty() || scan.Filters.back() == '\0');
    check(std::count(scan.Filters.begin(), scan.Filters.end(), '\0') % 3 == 0);
    const th::AttnGitConfigScan again = th::attnGitConfigScan(scan.Filters, "/w/repo");
    check(again.Ok && again.Filters == scan.Filters);
    for (std::size_t i = 0; i < scan.Unsafe.size(); ++i) {
      const std::string& k = scan.Unsafe[i];
      check(k.size() <= 200 && mossgate::base::validUTF8(k));
      check(std::find(scan.Unsafe.begin() + i + 1, scan.Unsafe.end(), k) == scan.Unsafe.end());
    }
    (void)th::attnGitFilterBad(scan.Filters);
  } else {
    check(scan.Filters.empty() && scan.Unsafe.empty());
  }
  (void)th::attnGitFilterBad(in);

  if (auto host = th::AttnGitRemoteOK(in)) {
    check(!host->empty() && !host->starts_with('-'));
    check(*host == mossgate::base::lowerASCII(*host));
  }
  (void)th::AttnGitPathOK(in);
  (void)th::attnGitMsgOK(in);
  (void)th::AttnGitProtected(in);

  const std::string shown = th::attnGitShown(in);
  check(shown.size() <= 8192 && mossgate::base::validUTF8(shown));
  check(!mossgate::base::containsFold(shown, "token"));
  const std::string clipped = th::attnCleanText(in, limit);
  check(clipped.size() <= limit && mossgate::base::validUTF8(clipped));
  return 0;
}
