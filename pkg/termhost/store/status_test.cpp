#include "pkg/termhost/store/status.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using testsupport::readText;

using namespace std::chrono_literals;
using testsupport::TempDir;

base::SysTime at(std::string_view rfc3339) { return *base::parseRFC3339(rfc3339); }

TEST(StatusFile, CompactRecordInKeyOrder) {
  TempDir t;
  Status s{4242, "online", "", 2, 5, "ignored"};
  ASSERT_TRUE(WriteStatusAt(t.str(), s, at("2026-03-04T05:06:07.891Z")).has_value());
  EXPECT_EQ(readText(t / "status.json"),
            R"({"pid":4242,"state":"online","relaySessions":2,"shells":5,"updated":"2026-03-04T05:06:07Z"})"
            "\n");
  struct stat st{};
  ASSERT_EQ(::stat((t / "status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  s.State = "refused";
  s.Reason = "kill_switch";
  ASSERT_TRUE(WriteStatusAt(t.str(), s, at("2026-03-04T05:06:08Z")).has_value());
  EXPECT_EQ(readText(t / "status.json"),
            R"({"pid":4242,"state":"refused","reason":"kill_switch","relaySessions":2,"shells":5,)"
            R"("updated":"2026-03-04T05:06:08Z"})"
            "\n");
}

// The running daemon's record of each tick (not flushed to disk) is the same file, byte
// for byte and mode, as the flushed one written at stop.
TEST(StatusFile, LiveRecordIsTheSameFile) {
  TempDir flushed, live;
  const auto now = at("2026-03-04T05:06:07.5Z");
  for (const Status& s : {Status{4242, "online", "", 2, 8, ""}, Status{4242, "refused", "kill_switch", 0, 8, ""}}) {
    ASSERT_TRUE(WriteStatusAt(flushed.str(), s, now).has_value());
    ASSERT_TRUE(WriteStatusLiveAt(live.str(), s, now).has_value());
    EXPECT_EQ(readText(live / "status.json"), readText(flushed / "status.json"));
    struct stat st{};
    ASSERT_EQ(::stat((live / "status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto [got, err] = ReadStatus(live.str());
    EXPECT_EQ(err, "");
    EXPECT_EQ(got.Updated, "2026-03-04T05:06:07Z");
    EXPECT_TRUE(DaemonActive(live.str(), now));
  }
  ASSERT_TRUE(WriteStatusLive(live.str(), Status{1, "online", "", 0, 0, ""}).has_value());
  EXPECT_TRUE(DaemonActive(live.str(), std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now())));
}

TEST(StatusFile, HandoffRecordReadsBack) {
  TempDir t;
  ASSERT_TRUE(WriteStatus(t.str(), Status{77, "stopped", "handoff", 0, 0, ""}).has_value());
  auto [got, err] = ReadStatus(t.str());
  ASSERT_EQ(err, "");
  EXPECT_EQ(got.PID, 77);
  EXPECT_EQ(got.State, "stopped");
  EXPECT_EQ(got.Reason, "handoff");
  EXPECT_EQ(got.Sessions, 0);
  EXPECT_EQ(got.Shells, 0);
  auto updated = base::parseRFC3339(got.Updated);
  ASSERT_TRUE(updated.has_value()) << got.Updated;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *updated), 5s);
  EXPECT_FALSE(DaemonActive(t.str(), *updated));  // stopped is never active
}

TEST(StatusFile, ReadErrors) {
  TempDir t;
  auto [none, err] = ReadStatus(t.str());
  EXPECT_THAT(err, ::testing::HasSubstr("no such file or directory"));
  EXPECT_EQ(none, Status{});

  // Unknown keys are ignored; a truncated file is a decoding error.
  std::ofstream(t / "status.json") << R"({"pid":9,"extra":{"a":1},"state":"online","updated":"x"})";
  auto [lenient, err2] = ReadStatus(t.str());
  EXPECT_EQ(err2, "");
  EXPECT_EQ(lenient.PID, 9);
  EXPECT_EQ(lenient.State, "online");

  const auto now = at("2026-03-04T05:06:07Z");
  ASSERT_TRUE(WriteStatusAt(t.str(), Status{1, "online", "", 0, 0, ""}, now).has_value());
  EXPECT_TRUE(DaemonActive(t.str(), now));
  std::string whole = readText(t / "status.json");
  std::ofstream(t / "status.json", std::ios::trunc) << whole.substr(0, whole.size() / 2);
  auto [part, err3] = ReadStatus(t.str());
  EXPECT_NE(err3, "");
  EXPECT_FALSE(DaemonActive(t.str(), now));
}

TEST(StatusFile, ActivityWindow) {
  const auto now = at("2026-03-04T05:06:07Z");
  struct Case {
    std::string state, updated;
    bool want;
  } cases[] = {
      {"online", "2026-03-04T05:05:58Z", true},   // 9 s old
      {"online", "2026-03-04T05:05:57Z", false},  // 10 s old
      {"online", "2026-03-04T05:06:16Z", true},   // 9 s ahead
      {"online", "2026-03-04T05:06:17Z", false},  // 10 s ahead
      {"connecting", "2026-03-04T06:06:07+01:00", true},
      {"error", "2026-03-04T05:06:07Z", true},
      {"stopped", "2026-03-04T05:06:07Z", false},
      {"online", "", false},
      {"online", "yesterday", false},
  };
  for (const auto& c : cases) {
    Status s{1, c.state, "", 0, 0, c.updated};
    EXPECT_EQ(statusActive(s, now), c.want) << c.state << " " << c.updated;
  }
  // Through the file: the same window applies to what WriteStatus stored.
  TempDir t;
  ASSERT_TRUE(WriteStatusAt(t.str(), Status{1, "online", "", 0, 0, ""}, now - 9s).has_value());
  EXPECT_TRUE(DaemonActive(t.str(), now));
  ASSERT_TRUE(WriteStatusAt(t.str(), Status{1, "online", "", 0, 0, ""}, now - 10s).has_value());
  EXPECT_FALSE(DaemonActive(t.str(), now));
  TempDir empty;
  EXPECT_FALSE(DaemonActive(empty.str(), now));
}

}  // namespace
}  // namespace mossgate::termhost
