#include "pkg/termpair/termpair.h"

#include <gtest/gtest.h>

namespace mossgate::termpair {
namespace {

TEST(Fingerprint, Table) {
  const std::string point =
      "BAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  std::pair<std::string, std::string> cases[] = {
      {point, "6bcd a99d 58e5 962b 91d7 0f9c 5d24 8e07"},
      {"YQ==", "ca97 8112 ca1b bdca fac2 31b3 9a23 dc4d"},  // any non-empty key
      {"YQ==\n", "ca97 8112 ca1b bdca fac2 31b3 9a23 dc4d"},  // line breaks are skipped
      {"", ""},
      {"YQ", ""},          // padding required
      {"Y_8=", ""},        // not the standard alphabet
      {"not base64!", ""},
      {"====", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string got = Fingerprint(in);
    EXPECT_EQ(got, want) << in;
    if (!want.empty()) {
      EXPECT_EQ(got.size(), 39u);
    }
  }
}

TEST(ValidSecret, Table) {
  const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  std::pair<std::string, bool> cases[] = {
      {good, true},
      {"_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-8", true},
      {good + "=", false},                 // padded: 44 characters
      {good.substr(0, 42), false},         // 42 characters
      {good.substr(0, 42) + "+", false},   // standard alphabet
      {good.substr(0, 42) + "\n", false},  // a line break is not a digit
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ValidSecret(in), want) << in;
}

}  // namespace
}  // namespace mossgate::termpair
