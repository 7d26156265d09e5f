#include "pkg/termcli/statement.h"

#include <gtest/gtest.h>

namespace mossgate::termcli {
namespace {

using namespace std::chrono_literals;

// The P-256 base point: a canonical key text whose fingerprint is known.
constexpr const char* kKey = "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";
constexpr const char* kFingerprint = "698b ea63 dc44 a344 663f f142 9aea 1084";

base::SysTime at(std::string_view t) { return *base::parseRFC3339(t); }

Statement sample() {
  Statement s;
  s.DelegID = "AAECAwQFBgcICQoLDA0ODw";
  s.Wallet = "0x14791697260e4c9a71f18484c9f997b308e59325";
  s.Key = kKey;
  s.Name = "build box 2";
  s.Devices = {"123456", "200000000000", "654321"};
  s.Perms = {"exec", "files", "shell"};
  s.Issued = at("2026-01-02T03:04:05Z");
  s.Expires = at("2026-03-01T00:00:00Z");
  return s;
}

const std::string kSampleText =
    "mossgate-term-delegate:v1:AAECAwQFBgcICQoLDA0ODw\n"
    "Mossgate: allow a command-line key to open remote terminals on your PCs.\n"
    "Only sign this if you ran \"mossgate login\" yourself and the code and key below match your terminal.\n"
    "wallet: 0x14791697260e4c9a71f18484c9f997b308e59325\n"
    "key: " + std::string(kKey) + "\n"
    "key-fingerprint: " + kFingerprint + "\n"
    "name: build box 2\n"
    "devices: 123456,200000000000,654321\n"
    "perms: exec,files,shell\n"
    "issued: 2026-01-02T03:04:05Z\n"
    "expires: 2026-03-01T00:00:00Z";

TEST(Statement, BuildsAndParsesTheCanonicalText) {
  auto text = sample().Build();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kSampleText);
  auto back = Parse(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample());

  Statement all = sample();
  all.AllDevices = true;
  all.Devices.clear();
  auto allText = all.Build();
  ASSERT_TRUE(allText.has_value());
  EXPECT_NE(allText->find("\ndevices: *\n"), std::string::npos);
  EXPECT_EQ(Parse(*allText).value(), all);
  EXPECT_EQ(ErrorText(Error::NotCanonical), "termcli: statement not canonical");
}

std::string replaceLine(std::string text, std::string_view label, std::string_view value) {
  auto at = text.find(std::string("\n") + std::string(label));
  auto end = text.find('\n', at + 1);
  text.replace(at + 1, (end == std::string::npos ? text.size() : end) - at - 1, std::string(label) + std::string(value));
  return text;
}

TEST(Statement, TextEdits) {
  std::string devices33, devices32;
  for (int i = 0; i < 33; ++i) {
    std::string id = std::to_string(100000 + i);
    if (i) devices33 += ",";
    devices33 += id;
    if (i < 32) devices32 += (i ? "," : "") + id;
  }
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as built", kSampleText, true},
      {"trailing line feed", kSampleText + "\n", false},
      {"carriage return", replaceLine(kSampleText, "name: ", "build box 2\r"), false},
      {"tab", replaceLine(kSampleText, "name: ", "build\tbox"), false},
      {"devices unsorted", replaceLine(kSampleText, "devices: ", "654321,123456"), false},
      {"devices sorted", replaceLine(kSampleText, "devices: ", "123456,654321"), true},
      {"device twice", replaceLine(kSampleText, "devices: ", "123456,123456"), false},
      {"device 5 digits", replaceLine(kSampleText, "devices: ", "12345"), false},
      {"devices empty", replaceLine(kSampleText, "devices: ", ""), false},
      {"32 devices", replaceLine(kSampleText, "devices: ", devices32), true},
      {"33 devices", replaceLine(kSampleText, "devices: ", devices33), false},
      {"exactly 90 days", replaceLine(kSampleText, "expires: ", "2026-04-02T03:04:05Z"), true},
      {"90 days and a second", replaceLine(kSampleText, "expires: ", "2026-04-02T03:04:06Z"), false},
      {"expires at issue", replaceLine(kSampleText, "expires: ", "2026-01-02T03:04:05Z"), false},
      {"time with offset", replaceLine(kSampleText, "issued: ", "2026-01-02T04:04:05+01:00"), false},
      {"time with fraction", replaceLine(kSampleText, "issued: ", "2026-01-02T03:04:05.5Z"), false},
      {"year 1999", replaceLine(replaceLine(kSampleText, "issued: ", "1999-12-31T00:00:00Z"), "expires: ",
                                "2000-01-02T00:00:00Z"),
       false},
      {"wallet upper case", replaceLine(kSampleText, "wallet: ", "0x14791697260E4C9A71F18484C9F997B308E59325"), false},
      {"wallet capital X", replaceLine(kSampleText, "wallet: ", "0X14791697260e4c9a71f18484c9f997b308e59325"), false},
      {"name 32", replaceLine(kSampleText, "name: ", std::string(31, 'n') + "."), true},
      {"name 33", replaceLine(kSampleText, "name: ", std::string(33, 'n')), false},
      {"name ends in blank", replaceLine(kSampleText, "name: ", "box "), false},
      {"name starts with blank", replaceLine(kSampleText, "name: ", " box"), false},
      {"name one char", replaceLine(kSampleText, "name: ", "_"), true},
      {"name other char", replaceLine(kSampleText, "name: ", "box/1"), false},
      {"wrong fingerprint", replaceLine(kSampleText, "key-fingerprint: ", "698b ea63 dc44 a344 663f f142 9aea 1085"), false},
      {"extra blank", replaceLine(kSampleText, "perms: ", " exec,files,shell"), false},
      {"perms out of order", replaceLine(kSampleText, "perms: ", "shell,exec"), false},
      {"perms exec", replaceLine(kSampleText, "perms: ", "exec"), true},
      {"key without padding", replaceLine(kSampleText, "key: ", std::string(kKey).substr(0, 87)), false},
      {"notice changed", replaceLine(kSampleText, "Mossgate: ", "allow a key."), false},
      {"bad delegation id", "mossgate-term-delegate:v1:AAECAwQFBgcICQoLDA0OD" + kSampleText.substr(48), false},
      {"not printable", replaceLine(kSampleText, "name: ", "b\xc3\xa9"), false},
      {"too long", kSampleText + std::string(1024, 'x'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), Error::NotCanonical) << c.name;
    }
  }
}

TEST(Statement, ValidateRefusesWhatBuildCannotWrite) {
  struct Case {
    const char* name;
    void (*edit)(Statement&);
  } cases[] = {
      {"fraction of a second", [](Statement& s) { s.Issued += 1ms; }},
      {"all devices with a list", [](Statement& s) { s.AllDevices = true; }},
      {"year 10000", [](Statement& s) { s.Expires = at("9999-12-31T23:59:59Z") + 1s; s.Issued = s.Expires - 1h; }},
      {"perms none", [](Statement& s) { s.Perms.clear(); }},
  };
  for (const auto& c : cases) {
    Statement s = sample();
    c.edit(s);
    EXPECT_TRUE(s.Validate().has_value()) << c.name;
    EXPECT_FALSE(s.Build().has_value()) << c.name;
  }
  EXPECT_FALSE(sample().Validate().has_value());
}

TEST(Statement, CoversAndDeviceLists) {
  Statement s = sample();
  EXPECT_TRUE(s.Covers("123456"));
  EXPECT_TRUE(s.Covers("654321"));
  EXPECT_TRUE(s.Covers("200000000000"));
  EXPECT_FALSE(s.Covers("12345"));
  EXPECT_FALSE(s.Covers("1234567"));
  EXPECT_FALSE(s.Covers(""));
  s.AllDevices = true;
  s.Devices.clear();
  EXPECT_TRUE(s.Covers("999999"));

  struct Case {
    std::vector<std::string> ids;
    bool ok;
  } cases[] = {
      {{"123456"}, true},
      {{"123456", "123457"}, true},
      {{"123457", "123456"}, false},
      {{"1234567", "123457"}, true},  // byte order, not numeric order
      {{}, false},
      {{"123456", "123456"}, false},
      {{"1234567890123"}, false},
      {{"12345a"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDeviceList(c.ids), c.ok) << ::testing::PrintToString(c.ids);
}

}  // namespace
}  // namespace mossgate::termcli
