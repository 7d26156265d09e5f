// Use labels: the fixed texts that begin every signed, sealed or hashed text, naming its
// use and version, and the build name that release builds carry. Signers and verifiers
// take them from here only; labels_test.cpp checks the byte length each one must have.
//
// The release-build label is special: release binaries must carry it whole (the root
// copy's install check looks for it in every slice), while the code that checks for it
// must not, or any build would pass its own check. So the label exists here only as its
// words (from the build settings): releaseBuildLabelChars() joins them at compile time
// for the one place that logs it in release builds, and releaseBuildLabel() joins them
// at run time for the check. Everything here is constant or pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "build_config.h"

namespace mossgate::base::labels {

// The line that precedes a release manifest's bytes in its signed message.
inline constexpr std::string_view kUpdateManifestLine = "mossgate-update-manifest:\n";

// The length of the release-build label: its words and the "-" between them.
inline constexpr std::size_t kReleaseBuildLabelSize = [] {
  std::size_t n = 0;
  for (std::string_view w : build::ReleaseBuildLabelWords) n += w.size() + 1;
  return n == 0 ? 0 : n - 1;
}();

// The release-build label as one array of characters (no terminating NUL), built at
// compile time. Only a release build's start-up line uses it, so that only release
// binaries hold the label whole.
consteval std::array<char, kReleaseBuildLabelSize> releaseBuildLabelChars() {
  std::array<char, kReleaseBuildLabelSize> out{};
  std::size_t i = 0;
  for (std::string_view w : build::ReleaseBuildLabelWords) {
    if (i != 0) out[i++] = '-';
    for (char c : w) out[i++] = c;
  }
  return out;
}

// The release-build label, joined from its words at run time.
std::string releaseBuildLabel();

}  // namespace mossgate::base::labels
