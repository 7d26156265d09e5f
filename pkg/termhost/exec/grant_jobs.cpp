// The job code's side of the grant step: what happens to a command once its grant
// classification has ended.
#include "pkg/termhost/exec/jobs.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

void ExecJobTable::grantGateDoneLocked(std::unique_lock<ManagerLock>& lk, Client& c,
                                       std::uint32_t id, ExecStart rec, GrantVerdict v) {
  grantChecks_.erase({c.id(), id});
  if (c.closingLocked() || c.doneLocked()) return;
  Manager& m = c.manager();
  if (v == GrantVerdict::kFailed)
    return execAbortLocked(c, id, kExecAbortRefused, "approval_failed");
  if (v == GrantVerdict::kAsk) {
    const std::string w = allowStepLocked(c, id, rec);
    if (w == "pending") return;
    if (!w.empty()) {
      m.audit(AuditLine("exec_refused").word("client", c.label()).num("id", id).word("reason", w).str());
      return execAbortLocked(c, id, kExecAbortRefused, w);
    }
  }
  if (m.stoppingLocked()) return execAbortLocked(c, id, kExecAbortStopping, "stopping");
  if (findLocked(c, id) || starting_.count({c.id(), id}))
    return execAbortLocked(c, id, kExecAbortIdInUse, "exec id in use");
  const Actor& a = c.actor();
  if (std::string r = m.cliDenied(a); !r.empty()) {
    m.audit(AuditLine("exec_refused").word("client", c.label()).num("id", id).word("reason", r).str());
    return execAbortLocked(c, id, kExecAbortRefused, r);
  }
  if (execsFullLocked(m, a, rec)) {
    m.audit(AuditLine("exec_refused").word("client", c.label()).num("id", id).word("reason", "busy").str());
    return execAbortLocked(c, id, kExecAbortBusy, "too many execs");
  }
  launchLocked(lk, c, id, rec, rec);
}

}  // namespace mossgate::termhost
