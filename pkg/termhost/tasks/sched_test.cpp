#include "pkg/termhost/tasks/sched.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "pkg/base/json.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

// Unix seconds of a UTC wall-clock minute.
std::int64_t utc(std::int64_t y, int mo, int d, int h, int mi) {
  return taskDaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}

TaskWall zoneWall(std::string_view name) {
  AttnZone z = attnLoadZone(name);
  EXPECT_NE(z, nullptr) << name;
  return TaskWallOf(z);
}

TaskTrigger daily(std::string t) { return {.Type = "daily", .Time = std::move(t)}; }

TEST(TaskDays, CivilConversions) {
  struct Case {
    std::int64_t y;
    int m, d;
    std::int64_t days;
  } cases[] = {{1970, 1, 1, 0},       {1969, 12, 31, -1},    {2000, 3, 1, 11017},
               {2000, 2, 29, 11016},  {1970, 1, 4, 3},       {2100, 3, 1, 47541},
               {1600, 3, 1, -135080}, {-1, 12, 31, -719529}, {2200, 12, 31, 84370}};
  for (const Case& c : cases) {
    EXPECT_EQ(taskDaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(taskCivilFromDays(c.days), (TaskCivil{c.y, c.m, c.d})) << c.days;
  }
  EXPECT_EQ(taskWeekday(3), 0);  // 1970-01-04, a Sunday
  EXPECT_EQ(taskWeekday(0), 4);  // a Thursday
  EXPECT_EQ(taskWeekday(-1), 3);
  EXPECT_EQ(taskWeekday(-7), 4);
  for (std::int64_t d = -800000; d <= 800000; d += 997)
    EXPECT_EQ(
        taskDaysFromCivil(taskCivilFromDays(d).Year, taskCivilFromDays(d).Month, taskCivilFromDays(d).Day),
        d);
}

TEST(TaskNextFire, EasternGapAndOverlap) {
  const TaskWall ny = zoneWall("America/New_York");
  // 02:30 does not exist on 2025-03-09: it fires at 03:00 EDT, then 02:30 the next day.
  auto t = TaskNextFire(utc(2025, 3, 8, 17, 0), ny, daily("02:30"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, utc(2025, 3, 9, 7, 0));
  t = TaskNextFire(*t, ny, daily("02:30"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, utc(2025, 3, 10, 6, 30));

  // 01:30 happens twice on 2025-11-02: the first (05:30 UTC) fires, and the second does
  // not fire again.
  t = TaskNextFire(utc(2025, 11, 1, 12, 0), ny, daily("01:30"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, utc(2025, 11, 2, 5, 30));
  t = TaskNextFire(*t, ny, daily("01:30"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, utc(2025, 11, 3, 6, 30));

  EXPECT_EQ(taskOffset(utc(2025, 7, 1, 0, 0), ny), -4 * 3600);
  EXPECT_EQ(taskOffset(utc(2025, 1, 1, 0, 0) + 59, ny), -5 * 3600);
  // The earlier of the two 01:30s, and no instant for the skipped 02:30.
  EXPECT_EQ(taskWallExact(utc(2025, 11, 2, 1, 30), ny), utc(2025, 11, 2, 5, 30));
  EXPECT_EQ(taskWallExact(utc(2025, 3, 9, 2, 30), ny), std::nullopt);
  EXPECT_EQ(taskWallOccur(2025, 3, 9, 2, 30, ny), utc(2025, 3, 9, 7, 0));
}

TEST(TaskNextFire, HalfHourShiftOfLordHowe) {
  const TaskWall lh = zoneWall("Australia/Lord_Howe");
  // Clocks go from 02:00 (+10:30) to 02:30 (+11) on 2025-10-05: 02:10 fires at 02:30.
  auto t = TaskNextFire(utc(2025, 10, 4, 0, 0), lh, daily("02:10"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, utc(2025, 10, 4, 15, 30));
  // On 2025-04-06 02:00 (+11) becomes 01:30 (+10:30): 01:45 fires at its first showing.
  t = TaskNextFire(utc(2025, 4, 5, 0, 0), lh, daily("01:45"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, utc(2025, 4, 5, 14, 45));
  t = TaskNextFire(*t, lh, daily("01:45"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, utc(2025, 4, 6, 15, 15));
}

TEST(TaskNextFire, WeeklyAtAndDayBoundaries) {
  const TaskWall u = TaskWallOf(nullptr);
  // 2025-01-01 is a Wednesday.
  const TaskTrigger sunWed8{.Type = "weekly", .Time = "08:00", .Days = {0, 3}};
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 9, 0), u, sunWed8), utc(2025, 1, 5, 8, 0));
  const TaskTrigger sunWed10{.Type = "weekly", .Time = "10:00", .Days = {0, 3}};
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 9, 0), u, sunWed10), utc(2025, 1, 1, 10, 0));
  const TaskTrigger bad{.Type = "weekly", .Time = "10:00", .Days = {7, -1}};
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 9, 0), u, bad), std::nullopt);

  TaskTrigger at{.Type = "at", .Date = "2025-01-01", .Time = "09:00"};
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 9, 0), u, at), std::nullopt);  // the base minute itself
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 8, 59), u, at), utc(2025, 1, 1, 9, 0));
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 8, 59) + 59, u, at), utc(2025, 1, 1, 9, 0));
  at.Date = "2025-02-30";
  EXPECT_EQ(TaskNextFire(0, u, at), std::nullopt);

  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 23, 59), u, daily("23:59")), utc(2025, 1, 2, 23, 59));
  // Far from UTC the local date, not the UTC date, picks the day: 10:00 UTC is already
  // 00:00 of the next day in +14.
  const TaskWall kiri = zoneWall("Pacific/Kiritimati");
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 10, 0), kiri, daily("00:30")), utc(2025, 1, 1, 10, 30));
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 10, 0), u, daily("24:00")), std::nullopt);
  EXPECT_EQ(TaskNextFire(utc(2025, 1, 1, 10, 0), u, TaskTrigger{.Type = "cpu", .Time = "01:00"}),
            std::nullopt);
  EXPECT_EQ(TaskNextFire(std::int64_t{1} << 62, u, daily("01:00")), std::nullopt);
  EXPECT_EQ(TaskNextFire(-(std::int64_t{1} << 62), u, daily("01:00")), std::nullopt);

  EXPECT_EQ(taskZoneName(nullptr), "Local");
  EXPECT_EQ(taskZoneName(attnLoadZone("Europe/Paris")), "Europe/Paris");
}

// Fire times over a whole year agree with Python's zoneinfo (test/task_fire_times.py).
class TaskFireYear : public ::testing::TestWithParam<std::string> {};

TEST_P(TaskFireYear, AgreesWithZoneinfo) {
  const std::string zone = GetParam();
  const TaskWall wall = zoneWall(zone);
  const std::int64_t start = utc(2024, 12, 31, 0, 0), end = utc(2026, 1, 2, 0, 0);
  std::vector<TaskTrigger> cases;
  const char* times[] = {"00:00", "00:30", "01:00", "01:30", "01:45", "01:59", "02:00",
                         "02:10", "02:29", "02:30", "02:59", "03:00", "12:00", "23:59"};
  for (const char* t : times) cases.push_back(daily(t));
  for (std::vector<std::int64_t> days :
       {std::vector<std::int64_t>{0}, {0, 3}, {6}, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}})
    for (const char* t : {"01:30", "02:15", "08:00"})
      cases.push_back({.Type = "weekly", .Time = t, .Days = days});
  for (const char* t : {"00:00", "01:30", "01:45", "02:10", "02:30", "23:59"})
    cases.push_back({.Type = "at", .Time = t});

  base::Json req = base::Json::object();
  req["zone"] = zone;
  req["start"] = start;
  req["end"] = end;
  req["cases"] = base::Json::array();
  for (const TaskTrigger& c : cases) {
    base::Json j = base::Json::object();
    j["type"] = c.Type;
    j["time"] = c.Time;
    if (!c.Days.empty()) j["days"] = c.Days;
    req["cases"].push_back(j);
  }
  testsupport::TempDir tmp;
  const std::string in = tmp.str() + "/req.json", out = tmp.str() + "/out.json";
  std::ofstream(in) << base::marshalJSON(req);
  const std::string cmd =
      "/usr/bin/python3 " + std::string(build::kSourceDir) + "/test/task_fire_times.py " + in + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  auto doc = base::parseJSON(text.str());
  ASSERT_TRUE(doc.has_value()) << text.str();
  const base::Json& fires = (*doc)["fires"];
  ASSERT_EQ(fires.size(), cases.size());

  std::size_t checked = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TaskTrigger tr = cases[i];
    const std::string label = zone + " " + tr.Type + " " + tr.Time;
    if (tr.Type == "at") {
      for (const base::Json& e : fires[i]) {
        tr.Date = e[0].get<std::string>();
        ASSERT_FALSE(e[1].is_null()) << label << " " << tr.Date;
        const std::int64_t want = e[1].get<std::int64_t>();
        EXPECT_EQ(TaskNextFire(start - 86400, wall, tr), want) << label << " " << tr.Date;
        EXPECT_EQ(TaskNextFire(want - 1, wall, tr), want) << label << " " << tr.Date;
        EXPECT_EQ(TaskNextFire(want, wall, tr), std::nullopt) << label << " " << tr.Date;
        ++checked;
      }
      continue;
    }
    // Following the chain of fires from the start gives exactly the expected list.
    std::vector<std::int64_t> got;
    for (auto t = TaskNextFire(start, wall, tr); t && *t <= end; t = TaskNextFire(*t, wall, tr))
      got.push_back(*t);
    std::vector<std::int64_t> want;
    for (const base::Json& f : fires[i]) want.push_back(f.get<std::int64_t>());
    EXPECT_EQ(got, want) << label;
    EXPECT_GE(want.size(), tr.Type == "daily" ? 365u : 52u) << label;
    checked += want.size();
  }
  EXPECT_GT(checked, 9000u);
}

INSTANTIATE_TEST_SUITE_P(Zones, TaskFireYear, ::testing::Values("America/New_York", "Australia/Lord_Howe"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '/') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace mossgate::termhost
