#include "pkg/hostupdate/version.h"

#include <array>
#include <optional>

namespace mossgate::hostupdate {

namespace {

// The three numbers of a version, or nothing when v is not one.
std::optional<std::array<int, 3>> versionNumbers(std::string_view v) {
  std::array<int, 3> out{};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= v.size() || v[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    int n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - start < 4) n = n * 10 + (v[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || (len > 1 && v[start] == '0')) return std::nullopt;
    out[k] = n;
  }
  if (i != v.size()) return std::nullopt;
  return out;
}

}  // namespace

bool ValidVersion(std::string_view v) { return versionNumbers(v).has_value(); }

VersionOrder CompareVersions(std::string_view a, std::string_view b) {
  const auto x = versionNumbers(a);
  const auto y = versionNumbers(b);
  if (!x || !y) return {};
  for (int k = 0; k < 3; ++k) {
    if ((*x)[k] != (*y)[k]) return {(*x)[k] < (*y)[k] ? -1 : 1, true};
  }
  return {0, true};
}

std::string PkgName(std::string_view v) {
  std::string out = "Mossgate-Host-";
  out.append(v);
  out.append(".pkg");
  return out;
}

}  // namespace mossgate::hostupdate
