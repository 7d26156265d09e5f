#include "pkg/base/cardtext.h"

#include <string>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::string_literals;

TEST(CardText, EscapesWhatCouldHideOrReorderText) {
  struct Case {
    std::string in, want;
  } const cases[] = {
      {"", ""},
      {"rm -rf ~/build\tnow", "rm -rf ~/build\tnow"},
      {"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80"},
      {"a\rb", "a\\rb"},
      {"a\nb", "a\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x00\x7f"s, "\\x00\\x7f"},
      // Bidi override, zero-width space and joiner, BOM, a C1 control.
      {"x\xe2\x80\xaey", "x\\u202ey"},
      {"\xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf", "\\u200b\\u200d\\ufeff"},
      {"\xc2\x85", "\\u0085"},
      // A format character beyond the basic plane (tag space).
      {"\xf3\xa0\x80\xa0", "\\U000e0020"},
      // Invalid bytes one by one; a literal U+FFFD stays.
      {"\xff\xc3(", "\\xff\\xc3("},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(cardText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mossgate::base
