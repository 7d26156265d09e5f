// The power settings' readers and the restart's property list over arbitrary bytes:
// nothing may crash; a record that reads is written back to bytes that read the same;
// every value the pmset reader keeps is valid; the property list always fits the room
// reserved for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/hostsys/authrestart.h"
#include "pkg/hostsys/power.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mossgate::hostsys;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto rec = ParsePowerRecord(text)) {
    auto again = ParsePowerRecord(rec->Encode());
    if (!again || !(*again == *rec)) std::abort();
  }
  const PowerValues values = ParsePmsetCustom(text);
  for (const auto& [key, value] : values)
    if (!validPowerValue(key, value)) std::abort();
  const std::string freeze = ParseRestartFreeze(text);
  if (!freeze.empty() && freeze != "on" && freeze != "off" && freeze != "unsupported") std::abort();
  for (auto id : powerItemOrder) {
    const PowerItem item = PowerItemOf(id, values);
    if (item.State == "on" && commandFor(id, values) == std::nullopt) std::abort();
  }

  // The first bytes (up to 64) as the user, the rest as the password.
  const std::size_t cut = size < 64 ? size : 64;
  const PlistBuffer list =
      AuthRestartPlist(text.substr(0, cut), std::span<const std::uint8_t>(data + cut, size - cut));
  if (list.bytes().size() > list.capacity() || list.capacity() != plistCapacity(cut, size - cut)) std::abort();
  const std::string_view out(reinterpret_cast<const char*>(list.bytes().data()), list.bytes().size());
  if (!out.ends_with("</string></dict></plist>\n")) std::abort();
  return 0;
}
