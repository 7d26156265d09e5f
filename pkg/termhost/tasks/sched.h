// When a task with a time trigger ("at", "daily", "weekly") fires next: the first
// instant strictly after a base instant at which the task time zone's wall clock shows
// the trigger's date and time.
//
// The zone is consulted only through a wall function (instant -> local calendar fields);
// all other calendar arithmetic works on day numbers (days since 1970-01-01, proleptic
// Gregorian). A wall-clock minute that occurs twice (clocks set back) fires at its
// first occurrence; one that does not occur (clocks set forward) fires at the first
// minute after the gap. All functions are pure and thread-safe; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/termhost/attn/screen.h"
#include "pkg/termhost/tasks/task.h"

namespace mossgate::termhost {

// The name of the task time zone when none is configured (the system's local zone).
inline constexpr std::string_view kTaskZoneLocal = "Local";

// Local calendar fields of one instant, seconds dropped.
struct TaskWallFields {
  std::int64_t Year = 1970;
  int Month = 1, Day = 1, Hour = 0, Minute = 0;
  bool operator==(const TaskWallFields&) const = default;
};
// Instant (Unix seconds) -> local calendar fields.
using TaskWall = std::function<TaskWallFields(std::int64_t)>;

// The wall function of a zone of the tz database; a null zone reads UTC.
TaskWall TaskWallOf(AttnZone zone);
// The task time zone's name for replies: the zone's name, or "Local" when none is set.
std::string taskZoneName(AttnZone configured);

std::int64_t taskDaysFromCivil(std::int64_t year, int month, int day);
struct TaskCivil {
  std::int64_t Year = 0;
  int Month = 0, Day = 0;
  bool operator==(const TaskCivil&) const = default;
};
TaskCivil taskCivilFromDays(std::int64_t days);
// 0 = Sunday .. 6 = Saturday.
int taskWeekday(std::int64_t days);

// The zone's offset from UTC in seconds at t.
std::int64_t taskOffset(std::int64_t t, const TaskWall& wall);
// The earliest instant whose wall-clock minute is exactly the local seconds L; none when
// that minute does not occur.
std::optional<std::int64_t> taskWallExact(std::int64_t local, const TaskWall& wall);
// The instant at which that wall-clock time takes place, moved forward over a gap (at
// most 240 minutes); none when it does not take place within them.
std::optional<std::int64_t> taskWallOccur(std::int64_t year, int month, int day, int hour, int minute,
                                          const TaskWall& wall);

// The first fire strictly after a (Unix seconds); none for other trigger types, a bad
// date or time, an "at" not after a, or a "weekly" without a valid day.
std::optional<std::int64_t> TaskNextFire(std::int64_t a, const TaskWall& wall, const TaskTrigger& trigger);

}  // namespace mossgate::termhost
