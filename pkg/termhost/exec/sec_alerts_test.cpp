#include "pkg/termhost/exec/sec_alerts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;
constexpr std::int64_t kHour = 3600 * 1000;

int ids = 0;
std::string nextID() {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", ++ids);
  return buf;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::trunc) << s; }

TEST(SecClean, PrintableASCIIOnlyAndCut) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"plain text", 40, "plain text"},
      {"a\tb\nc", 40, "a_b_c"},
      {"caf\xc3\xa9!", 40, "caf_!"},          // one accented letter, one "_"
      {"x\xff\xfey", 40, "x__y"},            // undecodable bytes, one "_" each
      {std::string(30, 'r'), 24, std::string(24, 'r')},
      {"\x7f~", 8, "_~"},
  };
  for (const auto& c : cases) EXPECT_EQ(secClean(c.in, c.n), c.want) << c.in;
}

TEST(SecAlertLog, AtMostThreeIdsAnHourUntilAcknowledged) {
  SecAlertLog log;
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    log.raise("wallet", "", "0xabc", 1000 + i * 60000, nextID);
    seen.push_back(log.alertID());
  }
  // Three distinct ids; the fourth event joins the third.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(seen[2], seen[3]);
  EXPECT_EQ(log.events().size(), 4u);
  // An hour after the first push a new id may be made again.
  log.raise("phone", "x (ios)", "kid", 1000 + kHour, nextID);
  EXPECT_NE(log.alertID(), seen[3]);

  // A wrong id changes nothing; an empty one clears whatever is current.
  EXPECT_FALSE(log.ack("0123"));
  EXPECT_FALSE(log.alertID().empty());
  EXPECT_TRUE(log.ack(""));
  EXPECT_TRUE(log.alertID().empty());
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(log.ack(""));  // nothing current: gone
  // After an acknowledgement the next alert always gets a new id, even within the hour.
  SecAlertLog busy;
  for (int i = 0; i < 3; ++i) busy.raise("cli_key", "k", "r", 5000 + i, nextID);
  ASSERT_TRUE(busy.ack(busy.alertID()));
  busy.raise("cli_key", "k", "r", 6000, nextID);
  EXPECT_FALSE(busy.alertID().empty());
}

TEST(SecAlertLog, SeventeenthEventPushesTheOldestOut) {
  SecAlertLog log;
  for (int i = 1; i <= 17; ++i) log.raise("code_conn", "Linux", std::to_string(i), i, nextID);
  ASSERT_EQ(log.events().size(), 16u);
  EXPECT_EQ(log.events().front().Ref, "2");
  EXPECT_EQ(log.events().back().Ref, "17");
}

TEST(SecAlertLog, EventTextsAreCleanedAndCut) {
  SecAlertLog log;
  log.raise("a_very_long_what_word", "tab\there \xc3\xa9", std::string(30, 'z'), 7, nextID);
  const AttnSecEvent& e = log.events().back();
  EXPECT_EQ(e.What, "a_very_long_what");
  EXPECT_EQ(e.Name, "tab_here _");
  EXPECT_EQ(e.Ref, std::string(24, 'z'));
  EXPECT_EQ(base::marshalJSON(e.toJson()),
            R"({"what":"a_very_long_what","name":"tab_here _","ref":")" + std::string(24, 'z') + R"(","at":7})");
  EXPECT_EQ(base::marshalJSON(AttnSecEvent{"code_paused", "", "", 9}.toJson()), R"({"what":"code_paused","at":9})");
}

TEST(SecAlertLog, WalletsIgnoreCaseAndEvictAtSixtyFour) {
  SecAlertLog log;
  EXPECT_TRUE(log.noteWallet("0xAbC"));
  EXPECT_FALSE(log.noteWallet("0xabc"));
  for (int i = 0; i < 70; ++i) log.noteWallet("0x" + std::to_string(i));
  EXPECT_EQ(log.walletCount(), 64u);
}

TEST(SecAlertLog, SavedAndRestored) {
  testsupport::TempDir tmp;
  {
    SecAlertLog log(tmp.str());
    log.load();
    log.noteWallet("0xW1");
    log.raise("wallet", "", "0xW1", 1234, nextID);
    ASSERT_TRUE(writeSecAlertFile(tmp.str(), log.fileText()));
  }
  const std::string path = tmp.str() + "/attn_security.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(path);
  EXPECT_EQ(text.back(), '\n');
  Json j = Json::parse(text);
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["since"], 1234);
  EXPECT_EQ(j["wallets"], Json::array({"0xw1"}));

  SecAlertLog back(tmp.str());
  back.load();
  EXPECT_EQ(back.alertID(), j["attn"].get<std::string>());
  EXPECT_EQ(back.since(), 1234);
  ASSERT_EQ(back.events().size(), 1u);
  EXPECT_FALSE(back.noteWallet("0XW1"));
}

TEST(SecAlertLog, BadFilesRestoreNoAlert) {
  testsupport::TempDir tmp;
  const std::string path = tmp.str() + "/attn_security.json";
  const std::string ev = R"([{"what":"wallet","ref":"x","at":1}])";
  struct Case {
    std::string text;
    bool alert;
    std::size_t events;
  } cases[] = {
      {R"({"v":1,"attn":")" + std::string(32, 'a') + R"(","since":5,"events":)" + ev + "}", true, 1},
      {R"({"v":1,"attn":")" + std::string(32, 'A') + R"(","events":)" + ev + "}", false, 1},  // upper case
      {R"({"v":1,"attn":")" + std::string(31, 'a') + R"(","events":)" + ev + "}", false, 1},
      {R"({"v":1,"attn":")" + std::string(32, 'a') + R"(","events":[]})", false, 0},         // no events
      {R"({"v":2,"attn":")" + std::string(32, 'a') + R"(","events":)" + ev + "}", false, 0},  // version
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    spit(path, c.text);
    SecAlertLog log(tmp.str());
    log.load();
    EXPECT_EQ(!log.alertID().empty(), c.alert) << c.text;
    EXPECT_EQ(log.events().size(), c.events) << c.text;
  }
}

TEST(AckSecurityFile, ClearsTheAlertAndKeepsWallets) {
  testsupport::TempDir tmp;
  const std::string path = tmp.str() + "/attn_security.json";
  EXPECT_TRUE(AckSecurityFile(tmp.str()));  // missing: nothing to do
  EXPECT_FALSE(std::filesystem::exists(path));

  spit(path, R"({"v":1,"attn":")" + std::string(32, 'b') +
                 R"(","since":9,"events":[{"what":"wallet","at":1}],"wallets":["0xaa","0xbb"]})");
  ASSERT_TRUE(AckSecurityFile(tmp.str()));
  EXPECT_EQ(slurp(path), "{\"v\":1,\"events\":[],\"wallets\":[\"0xaa\",\"0xbb\"]}\n");
  SecAlertLog log(tmp.str());
  log.load();
  EXPECT_TRUE(log.alertID().empty());
  EXPECT_FALSE(log.noteWallet("0xAA"));

  spit(path, "{garbage");
  ASSERT_TRUE(AckSecurityFile(tmp.str()));
  EXPECT_EQ(slurp(path), "{\"v\":1,\"events\":[],\"wallets\":[]}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace mossgate::termhost
