// The delivery words of a release manifest: its update mode and its list of test
// devices. The words travel to the root updater unchanged; the update client itself acts
// only on "off". Pure and thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::updmode {

// The most test devices one manifest may name.
inline constexpr std::size_t kMaxTestDevices = 200;

// Checks a mode and a list of test device ids. The mode must be "", "off", "force",
// "silent" or "optional" ("updmode: unknown update mode"); the list may hold at most 200
// distinct ids of 6 to 12 decimal digits ("updmode: bad test_devices"). An empty list
// passes.
std::expected<void, std::string> Validate(std::string_view mode, const std::vector<std::string>& devices);

}  // namespace mossgate::updmode
