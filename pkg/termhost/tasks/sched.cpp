#include "pkg/termhost/tasks/sched.h"

#include <date/tz.h>

#include <algorithm>

namespace mossgate::termhost {

namespace {

// Instants beyond this many seconds from 1970 (about 31000 years) have no fire: it keeps
// every sum below far from overflow.
constexpr std::int64_t kInstantLimit = std::int64_t{1} << 40;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t localSeconds(const TaskWallFields& f) {
  return taskDaysFromCivil(f.Year, f.Month, f.Day) * 86400 + f.Hour * 3600 + f.Minute * 60;
}

}  // namespace

std::int64_t taskDaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TaskCivil taskCivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return {y, m, d};
}

int taskWeekday(std::int64_t days) {
  std::int64_t w = (days + 4) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

TaskWall TaskWallOf(AttnZone zone) {
  return [zone](std::int64_t t) {
    std::int64_t off = 0;
    if (zone) {
      try {
        off = zone->get_info(date::sys_seconds{std::chrono::seconds{t}}).offset.count();
      } catch (...) {
        off = 0;
      }
    }
    const std::int64_t local = t + off;
    const std::int64_t days = floorDiv(local, 86400);
    const std::int64_t secs = local - days * 86400;
    const TaskCivil c = taskCivilFromDays(days);
    return TaskWallFields{c.Year, c.Month, c.Day, static_cast<int>(secs / 3600),
                          static_cast<int>(secs % 3600 / 60)};
  };
}

std::string taskZoneName(AttnZone configured) {
  return configured ? std::string(configured->name()) : std::string(kTaskZoneLocal);
}

std::int64_t taskOffset(std::int64_t t, const TaskWall& wall) {
  const std::int64_t f = floorDiv(t, 60) * 60;
  return localSeconds(wall(f)) - f;
}

std::optional<std::int64_t> taskWallExact(std::int64_t local, const TaskWall& wall) {
  const std::int64_t o1 = taskOffset(local, wall);
  const std::int64_t o2 = taskOffset(local - o1, wall);
  const std::int64_t base = local - o2;
  // A 15-minute lattice three hours either side covers every offset change in use; the
  // smallest match is the occurrence still on the earlier offset.
  for (int k = -12; k <= 12; ++k) {
    const std::int64_t c = base + 900 * k;
    if (localSeconds(wall(c)) == local) return c;
  }
  return std::nullopt;
}

std::optional<std::int64_t> taskWallOccur(std::int64_t y, int mo, int d, int h, int mi,
                                          const TaskWall& wall) {
  const std::int64_t l0 = taskDaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
  for (int k = 0; k <= 240; ++k)
    if (auto t = taskWallExact(l0 + 60 * k, wall)) return t;
  return std::nullopt;
}

std::optional<std::int64_t> TaskNextFire(std::int64_t a, const TaskWall& wall, const TaskTrigger& tr) {
  if (a > kInstantLimit || a < -kInstantLimit) return std::nullopt;
  const auto hm = taskHM(tr.Time);
  if (!hm) return std::nullopt;
  if (tr.Type == kTaskTrigAt) {
    const auto ymd = taskYMD(tr.Date);
    if (!ymd) return std::nullopt;
    auto t = taskWallOccur(ymd->Year, ymd->Month, ymd->Day, hm->Hour, hm->Minute, wall);
    if (t && *t > a) return t;
    return std::nullopt;
  }
  if (tr.Type != kTaskTrigDaily && tr.Type != kTaskTrigWeekly) return std::nullopt;
  const bool weekly = tr.Type == kTaskTrigWeekly;
  const TaskWallFields here = wall(a);
  const std::int64_t g = taskDaysFromCivil(here.Year, here.Month, here.Day);
  for (int i = 0; i <= 15; ++i) {
    const std::int64_t d = g - 1 + i;
    if (weekly && std::find(tr.Days.begin(), tr.Days.end(), taskWeekday(d)) == tr.Days.end()) continue;
    const TaskCivil c = taskCivilFromDays(d);
    auto t = taskWallOccur(c.Year, c.Month, c.Day, hm->Hour, hm->Minute, wall);
    if (t && *t > a) return t;
  }
  return std::nullopt;
}

}  // namespace mossgate::termhost
