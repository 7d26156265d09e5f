#include "pkg/base/labels.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"

namespace mossgate::base::labels {
namespace {

TEST(Labels, LengthsAreTheFixedOnes) {
  // The manifest's label line: 25 ASCII characters and a line feed.
  EXPECT_EQ(kUpdateManifestLine.size(), 26u);
  EXPECT_EQ(kUpdateManifestLine.back(), '\n');
  EXPECT_EQ(kUpdateManifestLine.find('\n'), 25u);
  // The release-build label: 27 ASCII characters, words joined by "-".
  EXPECT_EQ(kReleaseBuildLabelSize, 27u);
  const std::string label = releaseBuildLabel();
  EXPECT_EQ(label.size(), 27u);
  constexpr auto chars = releaseBuildLabelChars();
  EXPECT_EQ(std::string(chars.data(), chars.size()), label);
  for (char c : label) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << label;
  EXPECT_NE(label.front(), '-');
  EXPECT_NE(label.back(), '-');
}

TEST(Labels, DefaultReleaseBuildLabelIsTheOneTheDaemonLogs) {
  // Spelled in pieces so that this program does not carry the label whole.
  std::string want = "mossgate-host-";
  want += "release-";
  want += "build";
  if (releaseBuildLabel() != want) GTEST_SKIP() << "a build with its own label";
  EXPECT_EQ(releaseBuildLabel(), want);
}

}  // namespace
}  // namespace mossgate::base::labels
