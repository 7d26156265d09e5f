#include "pkg/aicu/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/aicu/providers_data.h"
#include "pkg/aicu/rules_data.h"

namespace mossgate::aicu {
namespace {

using K = std::vector<std::string>;

// ---- Keys

TEST(ParseCombo, Cases) {
  struct Case {
    std::string text;
    std::optional<K> keys;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+T", K{"ctrl", "shift", "t"}, ""},
      {"ctrl++", K{"ctrl", "+"}, ""},
      {"+", K{"+"}, ""},
      {"Cmd+Return", K{"super", "enter"}, ""},
      {" ctrl + c ", K{"ctrl", "c"}, ""},
      {"Control_L+Alt_R+Delete", K{"ctrl", "alt", "delete"}, ""},
      {"shift+F12", K{"shift", "f12"}, ""},
      {"a+a", K{"a", "a"}, ""},  // repeats kept
      {"ctrl+alt+shift+super+k", K{"ctrl", "alt", "shift", "super", "k"}, ""},
      {"ctrl+f13", std::nullopt, "unknown key f13"},
      {"ctrl+ Foo ", std::nullopt, "unknown key  Foo "},  // the part as written
      {"ctrl+", std::nullopt, "unknown key "},
      {"++", std::nullopt, "unknown key "},
      {"ctrl+alt+shift+super+a+b", std::nullopt, "too many keys"},
      {"a+b+c+d+e+nope", std::nullopt, "unknown key nope"},  // unknown wins over the count
      {"", std::nullopt, "bad key"},
      {std::string(65, 'a'), std::nullopt, "bad key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseCombo(c.text);
    if (c.keys) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.keys);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.err);
    }
  }
}

TEST(CanonKey, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"F12", "f12"}, {"f1", "f1"},   {"f0", std::nullopt}, {"f13", std::nullopt}, {"f01", "f1"},
      {"A", "a"},     {"+", "+"},     {"~", "~"},           {" ", std::nullopt},   {"é", std::nullopt},
      {"", std::nullopt}, {"ESCAPE", "esc"}, {"Prior", "pageup"}, {"next", "pagedown"},
      {"grave", "`"}, {"backslash", "\\"}, {"apostrophe", "'"}, {"BracketLeft", "["},
      {"kp_enter", "enter"}, {"Meta_L", "super"}, {"option", "alt"}, {"f", "f"}, {"fx", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CanonKey(name), want);
  }
  // Every alias of the table is known, and its canonical name is canonical itself.
  for (const auto& a : rulesdata::kKeyAliases) {
    SCOPED_TRACE(a.alias);
    EXPECT_EQ(CanonKey(a.alias), std::string(a.canon));
    EXPECT_EQ(CanonKey(a.canon), std::string(a.canon));
  }
}

TEST(EnterAlias, Cases) {
  const std::vector<std::pair<K, K>> cases = {
      {{"ctrl", "m"}, {"enter"}},
      {{"ctrl", "j"}, {"enter"}},
      {{"ctrl", "shift", "j"}, {"shift", "enter"}},
      {{"shift", "ctrl", "m"}, {"shift", "enter"}},
      {{"ctrl", "alt", "m"}, {"ctrl", "alt", "m"}},
      {{"ctrl", "super", "j"}, {"ctrl", "super", "j"}},
      {{"ctrl", "k"}, {"ctrl", "k"}},
      {{"ctrl", "m", "j"}, {"ctrl", "m", "j"}},
      {{"m"}, {"m"}},
      {{"ctrl"}, {"ctrl"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EnterAlias(in), want);
}

TEST(DeleteKey, Cases) {
  EXPECT_TRUE(DeleteKey({"delete"}));
  EXPECT_TRUE(DeleteKey({"shift", "delete"}));
  EXPECT_TRUE(DeleteKey({"super", "backspace"}));
  EXPECT_TRUE(DeleteKey({"ctrl", "d"}));
  EXPECT_TRUE(DeleteKey({"d", "ctrl"}));
  EXPECT_FALSE(DeleteKey({"ctrl", "shift", "d"}));
  EXPECT_FALSE(DeleteKey({"backspace"}));
  EXPECT_FALSE(DeleteKey({"d"}));
  EXPECT_TRUE(IsModifier("super"));
  EXPECT_FALSE(IsModifier("enter"));
}

// ---- Elements

TEST(RiskyName, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Send", "send"},
      {"Pay now", "pay"},
      {"Place your order", "place order"},
      {"Place your gift order", "place order"},
      {"Place your big gift order", std::nullopt},  // three tokens between the words
      {"Order now!", "order now"},
      {"결제하기", "결제"},
      {"購入手続き", "購入"},
      {"Sign in", std::nullopt},
      {"Sign up", std::nullopt},
      {"SIGN-OFF", std::nullopt},
      {"Sign", "sign"},
      {"Sign here", "sign"},
      {"Sign in or sign", "sign"},  // the second sign has nothing after it
      {"Resend code", std::nullopt},
      {"Order history", std::nullopt},
      {"Delete_file", std::nullopt},  // "_" joins tokens
      {"delete/remove", "delete"},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RiskyName(name), want);
  }
}

TEST(ElementNames, ConfirmPasteMessaging) {
  EXPECT_TRUE(ConfirmName("OK"));
  EXPECT_TRUE(ConfirmName("确定"));
  EXPECT_TRUE(ConfirmName("Yes, continue"));
  EXPECT_FALSE(ConfirmName("Okapi"));
  EXPECT_FALSE(ConfirmName(""));

  EXPECT_TRUE(PasteName("Yapıştır"));   // Turkish, capital Y
  EXPECT_TRUE(PasteName("YAPIŞTIR"));   // capital dotless I folds to i
  EXPECT_TRUE(PasteName("Einfügen"));   // German, capital E
  EXPECT_TRUE(PasteName("Paste and Match Style"));
  EXPECT_TRUE(PasteName("ВСТАВИТЬ"));
  EXPECT_TRUE(PasteName("붙여 넣기"));
  EXPECT_FALSE(PasteName("Pastebin"));
  EXPECT_FALSE(PasteName(""));

  for (const char* app : {"Slack", "slack.exe", "com.apple.MobileSMS", "  Microsoft Teams  ", "TELEGRAM.EXE"})
    EXPECT_TRUE(MessagingApp(app)) << app;
  for (const char* app : {"", ".exe", "Safari", "slack.app", "exe"}) EXPECT_FALSE(MessagingApp(app)) << app;
}

TEST(ElementNames, FoldCaseAndTokens) {
  EXPECT_EQ(FoldCase("İSTANBUL"), "istanbul");
  EXPECT_EQ(FoldCase("ıI"), "ii");
  EXPECT_EQ(FoldCase("i\xcc\x87"), "i");  // i followed by a combining dot above
  EXPECT_EQ(nameTokens("Save & Close—now_2 ３"), (K{"Save", "Close", "now_2", "３"}));
  EXPECT_EQ(nameTokens("a\xff" "b"), (K{"a", "b"}));  // an invalid byte separates
  EXPECT_TRUE(nameTokens(" - ").empty());
}

TEST(ElementRoles, Tables) {
  const std::vector<std::pair<std::string, bool>> editable = {
      {"AXTextField", true}, {"entry", true}, {"text", true}, {"password text", true},
      {"Editable-Combo_Box", true}, {"(textarea)", true}, {"push button", false}, {"", false},
  };
  for (const auto& [role, want] : editable) EXPECT_EQ(EditableRole(role).editable, want) << role;
  EXPECT_FALSE(EditableRole(" _-() ").hasRole);
  EXPECT_TRUE(EditableRole("label").hasRole);
  EXPECT_TRUE(EnterActsOnFocus("push button"));
  EXPECT_TRUE(EnterActsOnFocus("AXLink"));
  EXPECT_TRUE(EnterActsOnFocus("Menu Item"));
  EXPECT_FALSE(EnterActsOnFocus("entry"));
  EXPECT_FALSE(EnterActsOnFocus("()"));
  EXPECT_EQ(normRole("Push_Button (X)"), "pushbuttonx");
}

// ---- Secrets

TEST(SecretReason, Cases) {
  const std::string hex64(64, 'a');
  std::vector<std::string> twelve;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {hex64, "hex_key"},
      {"key 0x" + std::string(64, 'F') + " end", "hex_key"},
      {std::string(63, 'a'), ""},
      {std::string(65, 'a'), ""},
      {"-----BEGIN RSA PRIVATE KEY-----\nMII...", "private_key"},
      {"-----BEGIN PRIVATE KEY-----", "private_key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "private_key"},
      {"-----BEGIN PUBLIC KEY-----", ""},
      {"sk-ant-api03-abcdEFGH", "api_key"},
      {"sk-ant-short", ""},
      {"4111 1111 1111 1111", "card_number"},
      {"4111-1111-1111-1111", "card_number"},
      {"card 4111111111111111 exp", "card_number"},
      {"4111 1111 1111 1112", ""},
      {"apple banana cherry dragon eagle falcon grape hotel igloo jelly kiwi lemon", "seed_phrase"},
      {"1. apple 2. banana 3) cherry 4 dragon 5. eagle 6. falcon 7. grape 8. hotel 9. igloo 10. jelly "
       "11. kiwi 12. lemon",
       "seed_phrase"},
      {"apple,banana,cherry,dragon,eagle,falcon,grape,hotel,igloo,jelly,kiwi,lemon", "seed_phrase"},
      {"apple banana cherry dragon eagle falcon grape hotel igloo jelly kiwi", ""},  // eleven
      {"apple banana cherry dragon eagle falcon Grape hotel igloo jelly kiwi lemon", ""},
      {"password: hunter2", "password"},
      {"Password=hunter2", "password"},
      {"비밀번호: abc123", "password"},
      {"パスワード：abc123", "password"},
      {"密码=abc123", "password"},
      {"密碼 ： abc123", "password"},
      {"pwd:abc", "password"},
      {"--password secret", "password"},
      {"mysql -u root -psecret db", "password"},
      {"curl -u bob:pw https://x", "password"},
      {"password", ""},
      {"seed: apple banana cherry", "seed_phrase"},
      {"mnemonic 1. apple 2. banana 3. cherry", "seed_phrase"},
      {"hello world", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SecretReason(text), want);
  }
}

TEST(SecretReason, FirstHitWins) {
  // A password label with a hex key as its value is a hex key first.
  EXPECT_EQ(SecretReason("password: " + std::string(64, '0')), "hex_key");
  // A card number beside a password label is a card number.
  EXPECT_EQ(SecretReason("password: 4111 1111 1111 1111"), "card_number");
}

TEST(Redact, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mysql -u root -pS3cret db", "mysql -u root -p<hidden> db"},
      {"ls -pfoo", "ls -pfoo"},
      {"curl -u alice:pw123 https://x", "curl -u alice:<hidden> https://x"},
      {"curl --user=alice:pw https://x", "curl --user=alice:<hidden> https://x"},
      {"wget -u alice:pw", "wget -u alice:pw"},
      {"seed phrase: apple banana cherry\nnext line", "seed phrase: <hidden>\nnext line"},
      {"mnemonic=one two", "mnemonic=<hidden>"},
      {"apple banana cherry dragon eagle falcon grape hotel igloo jelly kiwi lemon",
       "apple banana cherry dragon eagle falcon grape hotel igloo jelly kiwi lemon"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----"},
      {"key sk-ant-api03-XYZ_abc-1 end", "key sk-ant-<hidden> end"},
      {"run --password hunter2 --pass=x", "run --password <hidden> --pass=<hidden>"},
      {"Password: hunter2 ok", "Password: <hidden> ok"},
      {"비밀번호：abc def", "비밀번호：<hidden> def"},
      {"pay 4111 1111 1111 1111 now", "pay <card> now"},
      {"order 4111 1111 1111 1112", "order 4111 1111 1111 1112"},
      {"id " + std::string(64, 'b') + ".", "id <hex>."},
      {"0x" + std::string(64, 'C'), "<hex>"},
      {std::string(63, 'b'), std::string(63, 'b')},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Redact(text), want);
  }
}

TEST(Redact, DashPOnlyWithMysqlAnywhere) {
  // Once a mysql line is in the text, every glued -p option in it is hidden.
  EXPECT_EQ(Redact("mysqldump -pA db\ntar -pcf x"), "mysqldump -p<hidden> db\ntar -p<hidden> x");
}

TEST(SecretDetectors, CardAndSeed) {
  EXPECT_TRUE(cardNumber("378282246310005"));         // 15-digit Amex test number
  EXPECT_FALSE(cardNumber("4111 1111 1111"));         // 12 digits
  EXPECT_FALSE(cardNumber("00000000000000000000"));   // 20 digits
  EXPECT_TRUE(cardNumber("0000000000000"));           // 13 zeros pass Luhn
  EXPECT_TRUE(seedPhrase("abc\tabc\nabc abc abc abc abc abc abc abc abc abc"));
  EXPECT_FALSE(seedPhrase("abc abc abc abc abc abc 123 abc abc abc abc abc abc"));  // 123 resets
  EXPECT_TRUE(seedPhrase("x abc abc abc abc abc abc abc abc abc abc abc abc"));    // count restarts after x
}

// ---- Base address

TEST(NormBaseURL, Cases) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"", std::string(kAnthropicBaseURL)},
      {"   ", std::string(kAnthropicBaseURL)},
      {"https://proxy.example.com/anthropic/", "https://proxy.example.com/anthropic"},
      {"https://proxy.example.com///", "https://proxy.example.com"},
      {" https://h:8443 ", "https://h:8443"},
  };
  for (const auto& [in, want] : ok) {
    const auto got = NormBaseURL(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want);
  }
  const std::vector<std::string> bad = {
      "http://api.example.com",
      "https://user@api.example.com",
      "https://user:pw@api.example.com",
      "https://api.example.com/?x=1",
      "https://api.example.com/#frag",
      "https://api.example.com/a b",
      "https://api.example.com/a\tb",
      "https://api.example.com/a\x01",
      "https:api.example.com",
      "https://",
      "api.example.com",
      "https://h/" + std::string(503, 'a'),  // 513 bytes
  };
  ASSERT_EQ(bad.back().size(), 513u);
  for (const auto& in : bad) {
    const auto got = NormBaseURL(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error(), "bad_base_url");
  }
  EXPECT_TRUE(NormBaseURL("https://h/" + std::string(502, 'a')).has_value());  // 512 bytes
}

}  // namespace
}  // namespace mossgate::aicu
