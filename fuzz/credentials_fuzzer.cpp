// Reads arbitrary bytes as "credentials.json", from bytes and from a private file on disk.
// Checks: nothing crashes; a decode either succeeds or returns an error text; a decoded
// record encodes to text (ending in a newline) that decodes to the same record and
// encodes to the same text again; saving and loading it gives the same record back;
// loading the file gives what decoding the bytes gives, and a file that others may read
// is refused; the validity checks agree with the fields and times they depend on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/ky/credentials.h"

namespace {

namespace base = mossgate::base;
namespace th = mossgate::termhost;

using namespace mossgate::fuzzsupport;

const ScratchDir& scratch() { return scratchDir(); }

bool timeAfter(std::string_view limit, base::SysTime t) {
  auto l = base::parseRFC3339(limit);
  return l && t < *l;
}

void checkPredicates(const th::Credentials& c) {
  using namespace std::chrono;
  const base::SysTime now = base::fromUnixMillis(1800000000000);  // 2027-01-15
  const nanoseconds margin = minutes(5);
  for (nanoseconds m : {nanoseconds(0), nanoseconds(margin)}) {
    const bool token = c.TokenValid(now, m);
    check(token == (!c.HostToken.empty() && !c.Wallet.empty() &&
                    timeAfter(c.TokenExpiresAt, now + m)));
    const bool desk = c.DeskValid(now, m);
    check(desk == (!c.DeskToken.empty() && c.HostToken.empty() &&
                   timeAfter(c.DeskTokenExpiresAt, now + m)));
    check(!(token && desk));
  }
  // A wider margin never makes a token valid.
  if (c.TokenValid(now, margin)) check(c.TokenValid(now, nanoseconds(0)));
  if (c.DeskValid(now, margin)) check(c.DeskValid(now, nanoseconds(0)));
  check(c.PairingLive(now) == timeAfter(c.PairingUntil, now));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto c = th::decodeCredentials(text);
  if (!c) {
    check(!c.error().empty());
  } else {
    const std::string enc = th::encodeCredentials(*c);
    check(base::validUTF8(enc));
    check(!enc.empty() && enc.back() == '\n');
    auto back = th::decodeCredentials(enc);
    check(back.has_value() && *back == *c);
    check(th::encodeCredentials(*back) == enc);
    checkPredicates(*c);
  }

  if (size > 65536) return 0;
  const std::string dir = scratch().path();
  const std::string file = dir + "/" + std::string(th::kCredentialsFile);

  // The file on disk reads as the bytes decode.
  writeAll(file, text, 0600);
  auto loaded = th::LoadCredentials(dir);
  check(loaded.has_value() == c.has_value());
  if (c) check(*loaded == *c);

  // Others may not read it: refused whatever it holds.
  check(::chmod(file.c_str(), 0644) == 0);
  check(!th::LoadCredentials(dir).has_value());

  // Saving a decoded record and loading it again gives the same record.
  if (c) {
    check(th::SaveCredentials(dir, *c).has_value());
    auto again = th::LoadCredentials(dir);
    check(again.has_value() && *again == *c);
    struct stat st{};
    check(::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
  }
  ::unlink(file.c_str());
  return 0;
}
