// Reads arbitrary bytes the ways the controller device store meets outside text: as the
// device file "controller_devices.json" (decoded from bytes, and read from disk by a
// store), as a client authentication record carrying a device key, and as a device name.
// Checks: nothing crashes; a decoded file has version 1 and encodes to text that decodes
// to the same file and encodes to the same text again; a file the decoder refuses makes
// the store "bad" and is never overwritten, while a store working on a good file only
// ever writes files that decode again; a well-formed device key re-encodes to a record
// that reads back the same; a cleaned name is valid UTF-8, at most 48 characters, and
// cleaning it again changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/access/devices.h"

namespace {

namespace base = mossgate::base;
namespace th = mossgate::termhost;

using namespace mossgate::fuzzsupport;

const ScratchDir& scratch() { return scratchDir(); }

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::decodeRune(s).width);
    ++n;
  }
  return n;
}

bool isHex16(std::string_view s) { return s.size() == 16 && base::allLowerHex(s); }

void checkName(std::string_view raw) {
  const std::string clean = th::CleanDeviceName(raw);
  check(base::validUTF8(clean));
  check(runeCount(clean) <= th::kMaxDeviceNameChars);
  check(clean.empty() || (clean.front() != ' ' && clean.back() != ' '));
  check(th::CleanDeviceName(clean) == clean);
}

void checkAuthRecord(std::string_view text) {
  const th::AuthDeviceKey k = th::authDeviceKey(text);
  if (!k.present) check(!k.wellFormed);
  if (!k.wellFormed) return;
  check(k.key.size() == 65 && k.key[0] == 0x04 && k.sig.size() == 64);
  check(isHex16(th::DeviceKID(k.key)));
  checkName(k.name);
  base::Json rec = base::Json::object();
  rec["dk"] = base::encodeBase64(k.key, base::Base64::Std);
  rec["dks"] = base::encodeBase64(k.sig, base::Base64::Std);
  rec["dn"] = k.name;
  const th::AuthDeviceKey again = th::authDeviceKey(base::marshalJSON(rec));
  check(again.present && again.wellFormed);
  check(again.key == k.key && again.sig == k.sig && again.name == k.name);
}

void checkRoundTrip(const th::devicesFileT& f) {
  check(f.V == 1);
  const std::string text = th::encodeDevicesFile(f);
  check(base::validUTF8(text));
  check(!text.empty() && text.back() != '\n');
  auto back = th::decodeDevicesFile(text);
  check(back.has_value());
  check(*back == f);
  check(th::encodeDevicesFile(*back) == text);
}

// A store whose file holds text: its verdicts and changes on that file.
void checkStore(std::string_view text, const std::expected<th::devicesFileT, std::string>& f) {
  const ScratchDir& dir = scratch();
  dir.clear(th::kDevicesLockFile);
  const std::string file = dir.path() + "/" + std::string(th::kDevicesFile);
  writeAll(file, text);

  th::DeviceStore store(dir.path());
  store.Now = [] { return base::fromUnixMillis(1800000000000); };  // 2027-01-15
  store.LockWait = std::chrono::seconds(5);
  check(store.Bad() == !f.has_value());

  base::Bytes key(65, 0x5a);
  key[0] = 0x04;
  if (!f) {
    // Refused everywhere, and the file stays exactly as it was.
    check(store.List().strict);
    check(!store.Check("0xabc", key, "phone").reason.empty());
    check(!store.CheckGrant("0xabc", th::kGrantCli, "d1", "cli").empty());
    check(!store.Allowed(th::DeviceKID(key)).empty());
    check(!store.Revoke(th::DeviceKID(key)).has_value());
    check(!store.SetStrict(false, true).has_value());
    store.Commit("0xabc", key, "phone");
    check(readAll(file) == text);
    return;
  }

  // Verdicts on what the file holds, then changes of every kind.
  (void)store.List();
  (void)store.Enrolled();
  const std::string firstKID = f->Devices.empty() ? std::string() : f->Devices.front().KID;
  (void)store.Allowed(firstKID);
  (void)store.Name(firstKID);
  for (const auto& g : f->Grants) (void)store.GrantAllowed(g.Kind, g.Ref);
  (void)store.Check(f->Owner, key, "phone \u200b");
  store.Commit(f->Owner, key, "phone");
  (void)store.Check(f->Owner, {}, "");
  (void)store.CheckGrant(f->Owner, th::kGrantGuest, "invite", "guest");
  (void)store.Rename(firstKID, "renamed");
  (void)store.Approve(firstKID);
  (void)store.Revoke(firstKID);
  (void)store.SetStrict(!f->Strict, false);
  // Switching owners puts these lists aside and brings an earlier owner's back.
  const std::string other =
      f->OldOwners.empty() ? std::string("0xfeed") : f->OldOwners.begin()->first;
  (void)store.CheckGrant(other, th::kGrantCli, "deleg", "cli");
  store.Commit(f->Owner, key, "phone");

  check(!store.Bad());
  auto after = th::decodeDevicesFile(readAll(file));
  check(after.has_value());
  checkRoundTrip(*after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  checkAuthRecord(text);
  checkName(text);

  auto f = th::decodeDevicesFile(text);
  if (f) checkRoundTrip(*f);
  else check(!f.error().empty());

  // The store reads the file from disk; keep the inputs that make it write small.
  if (size <= 65536) checkStore(text, f);
  return 0;
}
