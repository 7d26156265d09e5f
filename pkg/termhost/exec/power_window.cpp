// The power window of a delayed power command: opened under the manager's lock when the
// command has started, and marked with the host's own countdown by the task
// "exec_power_mark" once the command has been reaped (or after 15 seconds). A newer
// window raises the generation, so a late mark of an older one is dropped.
#include "pkg/termhost/exec/jobs.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

base::SysTime ExecJobTable::powerNow() const {
  if (cfg_.Now) return cfg_.Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void ExecJobTable::powerWindowOpenLocked(
    Client& c, std::uint32_t id, std::vector<int> before,
    std::function<bool(std::unique_lock<ManagerLock>&, std::chrono::milliseconds)> reaped) {
  Manager& m = c.manager();
  power_.until = powerNow() + kPowerWindow;
  const std::uint64_t gen = ++power_.gen;
  power_.mark = {};
  m.audit(AuditLine("exec_power_window")
              .word("client", c.label())
              .num("id", id)
              .num("ms", std::chrono::milliseconds(kPowerWindow).count()).str());
  m.go(
      "exec_power_mark",
      [this, &m, gen, before = std::move(before), reaped = std::move(reaped)] {
        {
          std::unique_lock lk(m.mu());
          reaped(lk, std::chrono::seconds(15));
        }
        PowerMark mark = powerHooks().MarkAfter(before);
        std::lock_guard lk(m.mu());
        if (power_.gen == gen) power_.mark = std::move(mark);
      },
      [] {});
}

}  // namespace mossgate::termhost
