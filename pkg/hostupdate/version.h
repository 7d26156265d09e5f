// Release versions: three numbers separated by ".", each "0" or 1 to 4 decimal digits
// without a leading zero ("1.10.0"), compared number by number. The update checker, the
// manifest rules and the root copy's version floors all use these. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::hostupdate {

// Whether v matches ^(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})$.
bool ValidVersion(std::string_view v);

// The order of two versions: cmp is -1 (a older), 0 or 1 (a newer), and ok is false
// (with cmp 0) when either text is not a version.
struct VersionOrder {
  int cmp = 0;
  bool ok = false;
};
VersionOrder CompareVersions(std::string_view a, std::string_view b);

// The package file name of a version: "Mossgate-Host-" + v + ".pkg".
std::string PkgName(std::string_view v);

}  // namespace mossgate::hostupdate
