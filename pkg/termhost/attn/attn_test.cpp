#include "pkg/termhost/attn/attn.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace mossgate::termhost {
namespace {

TEST(Attn, NewAttnIDIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newAttnID();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST(Attn, AgentNames) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"claude", "claude"},
      {" Claude\n", "claude"},
      {"CODEX", "codex"},
      {"Gemini", "gemini"},
      {"aider", "aider"},
      {"other", "other"},
      {"OTHER", "other"},
      {"cursor", "other"},
      {"claude code", "other"},
      {"\xff" "claude", "other"},
      {"", ""},
      {" \t\n", ""},
      {"\xc2\xa0" "claude\xe3\x80\x80", "claude"},  // white space outside ASCII is trimmed
      {"GEM\xc4\xb0N\xc4\xb0", "gemini"},           // İ lowers to i, character by character
  };
  for (const auto& c : cases) EXPECT_EQ(attnAgent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mossgate::termhost
