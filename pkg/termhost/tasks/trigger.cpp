#include "pkg/termhost/tasks/trigger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/agentmon/readers.h"
#include "platform/proctable.h"

namespace mossgate::termhost {

namespace {

std::int64_t unixS(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isZero(base::SysTime t) { return t.time_since_epoch().count() == 0; }

}  // namespace

std::optional<taskMem> taskReadMem() {
  const std::optional<agentmon::Mem> m = agentmon::ReadMem();
  if (!m) return std::nullopt;
  // The level in the kernel's numbers: 1 normal, 2 high, 4 critical, 0 unknown.
  const int level = m->Level == "critical" ? 4 : m->Level == "high" ? 2 : m->Level == "normal" ? 1 : 0;
  return taskMem{.Total = m->Total, .Avail = m->Avail, .Pressure = level};
}

std::vector<taskProcCPU> taskReadProcs() {
  std::vector<taskProcCPU> out;
  auto table = platform::readProcTable();
  if (!table) return out;
  const double hz = static_cast<double>(platform::clockTicksPerSecond());
  out.reserve(table->size());
  for (const platform::ProcInfo& p : *table)
    out.push_back(taskProcCPU{.Pid = p.pid, .Start = p.start, .Sec = static_cast<double>(p.cpuTicks) / hz});
  return out;
}

double taskCPUTracker::sample(const std::vector<taskProcCPU>& procs, base::SysTime now) {
  double sum = 0;
  std::map<std::pair<int, std::int64_t>, double> cur;
  for (const taskProcCPU& p : procs) cur[{p.Pid, p.Start}] = p.Sec;
  if (have_) {
    const double dt = std::chrono::duration<double>(now - prevAt_).count();
    if (dt > 0) {
      double used = 0;
      for (const auto& [k, sec] : cur) {
        auto it = prev_.find(k);
        const double d = it == prev_.end() ? 0 : sec - it->second;
        if (d > 0) used += d;
      }
      sum = std::round(used / dt * 1000.0) / 10.0;
    }
  }
  prev_ = std::move(cur);
  prevAt_ = now;
  have_ = true;
  return sum;
}

taskNeeds taskNeedsOf(const std::vector<Task>& tasks) {
  taskNeeds n;
  for (const Task& t : tasks) {
    if (!t.Enabled || !t.Approved) continue;
    const std::string& ty = t.Trigger.Type;
    if (ty == kTaskTrigCPU) n.cpu = true;
    if (ty == kTaskTrigMem) n.mem = true;
    if (ty == kTaskTrigProcExit && !t.Trigger.Proc.empty()) n.procs = true;
    if (ty == kTaskTrigFileIdle) n.paths.push_back(t.Trigger.Path);
  }
  return n;
}

taskSample taskTakeSample(taskTrigState& st, const taskNeeds& need, base::SysTime now,
                          const AttnSettings& settings, const TaskReaders& rd, const pcOps* pc) {
  taskSample s;
  s.at = now;
  if (need.procs && pc) {
    s.procs = pc->List();
    s.procsRead = true;
  }
  if (need.mem) {
    std::optional<taskMem> m = rd.Mem ? rd.Mem() : taskReadMem();
    if (m) {
      s.mem = *m;
      s.memRead = true;
    }
  }
  if (need.cpu) {
    const std::vector<taskProcCPU> procs = rd.Procs ? rd.Procs() : taskReadProcs();
    int div = rd.NCPU;
    if (div < 1) div = std::max(1, int(std::thread::hardware_concurrency()));
    const double sum = st.cpu.sample(procs, now);
    if (!procs.empty() && st.cpuOK) {
      s.cpu = sum / div;
      s.cpuOK = true;
    }
    st.cpuOK = !procs.empty();
  }
  for (const std::string& p : need.paths) {
    std::int64_t size = -1;
    const TaskPathResult r = taskResolvePath(p, settings);
    if (r.Reason.empty()) {
      struct stat sb {};
      if (::lstat(r.Path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
        // Readable: open it once without following a link.
        const int fd = ::open(r.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
          struct stat fb {};
          if (::fstat(fd, &fb) == 0 && S_ISREG(fb.st_mode)) size = fb.st_size;
          ::close(fd);
        }
      }
    }
    s.sizes[p] = size;
  }
  return s;
}

bool taskProcNameMatch(std::string_view comm, std::string_view proc) {
  if (comm == proc) return true;
  return proc.size() > 15 && comm.size() == 15 && comm == proc.substr(0, 15);
}

std::optional<taskFire> taskEvalLocked(TaskStore& st, taskTrigState& ts, const Task& t, base::SysTime now,
                                       const taskSample* sample, const TaskWall& wall,
                                       const taskAttnView& view) {
  if (!t.Enabled || !t.Approved) {
    st.next.erase(t.Id);
    return std::nullopt;
  }
  taskArm& a = ts.arm[t.Id];
  const TaskTrigger& tr = t.Trigger;
  const std::string& ty = tr.Type;
  const std::int64_t nowS = unixS(now);
  auto fire = [&](bool missed = false) { return std::optional<taskFire>(taskFire{t.Id, ty, missed}); };

  if (ty == kTaskTrigAt || ty == kTaskTrigDaily || ty == kTaskTrigWeekly) {
    auto it = st.next.find(t.Id);
    std::int64_t next = 0;
    if (it == st.next.end()) {
      std::int64_t base = t.Created / 1000;
      if (t.Last) base = std::max(base, t.Last->At / 1000);
      auto at = st.armAt.find(t.Id);
      if (at != st.armAt.end()) {
        base = std::max(base, at->second);
      } else {
        base = std::max(base, nowS - kTaskMissedAfterS);
        st.armAt[t.Id] = base;
      }
      const std::optional<std::int64_t> n = TaskNextFire(base, wall, tr);
      if (!n) return std::nullopt;
      next = st.next[t.Id] = *n;
    } else {
      next = it->second;
    }
    if (nowS < next) return std::nullopt;
    const bool missed = nowS - next > kTaskMissedAfterS;
    const std::optional<std::int64_t> n = TaskNextFire(std::max(next, nowS - kTaskMissedAfterS), wall, tr);
    st.next[t.Id] = n ? *n : kTaskNever;
    return fire(missed);
  }
  if (!sample) return std::nullopt;

  if (ty == kTaskTrigCPU || ty == kTaskTrigMem) {
    double x = 0;
    if (ty == kTaskTrigCPU) {
      if (!sample->cpuOK) return std::nullopt;
      x = sample->cpu;
    } else {
      if (!sample->memRead || sample->mem.Total == 0) return std::nullopt;
      const double total = double(sample->mem.Total);
      const double avail = double(std::min(sample->mem.Avail, sample->mem.Total));
      x = (total - avail) / total * 100.0;
    }
    const bool cond = tr.Cmp == "above" ? x > double(tr.Pct) : x < double(tr.Pct);
    if (!cond) {
      a.still = {};
      a.fired = false;
      return std::nullopt;
    }
    if (isZero(a.still)) a.still = now;
    if (!a.fired && now - a.still >= std::chrono::minutes(tr.Min)) {
      a.fired = true;
      return fire();
    }
    return std::nullopt;
  }
  if (ty == kTaskTrigAttn) {
    std::map<std::uint32_t, std::string> snap = view.snapshot ? view.snapshot(tr) : std::map<std::uint32_t, std::string>{};
    if (!a.attnLast) {
      a.attnLast = std::move(snap);
      return std::nullopt;
    }
    bool fired = false;
    for (const auto& [sid, v] : snap) {
      if (v.empty()) continue;
      auto old = a.attnLast->find(sid);
      if (old == a.attnLast->end() || old->second != v) fired = true;
    }
    a.attnLast = std::move(snap);
    return fired ? fire() : std::nullopt;
  }
  if (ty == kTaskTrigFileIdle) {
    auto it = sample->sizes.find(tr.Path);
    if (it == sample->sizes.end()) return std::nullopt;
    const std::int64_t d = it->second;
    if (!a.known) {
      a.known = true;
      a.size = d;
      a.still = now;
    } else if (d > a.size && d > 0) {
      a.size = d;
      a.still = now;
      a.seen = true;
      a.fired = false;
    } else if (d != a.size) {
      a.size = d;
      a.still = now;
      a.seen = false;
    } else if (a.seen && !a.fired && now - a.still >= std::chrono::minutes(tr.Min)) {
      a.fired = true;
      a.seen = false;
      return fire();
    }
    return std::nullopt;
  }
  if (ty == kTaskTrigProcExit) {
    bool running = false;
    if (!tr.Proc.empty()) {
      if (!sample->procsRead) return std::nullopt;
      for (const pcProc& p : sample->procs)
        if (taskProcNameMatch(p.Comm, tr.Proc)) {
          running = true;
          break;
        }
    } else {
      running = view.agentRunning && view.agentRunning(tr.Sid);
    }
    if (running) {
      a.seen = true;
      a.fired = false;
    } else if (a.seen && !a.fired) {
      a.fired = true;
      a.seen = false;
      return fire();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace mossgate::termhost
