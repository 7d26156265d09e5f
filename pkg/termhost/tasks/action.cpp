#include "pkg/termhost/tasks/action.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "pkg/base/taskgroup.h"
#include "pkg/termhost/exec/allow.h"
#include "pkg/termhost/exec/git.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/tasks/appr.h"
#include "pkg/termhost/tasks/run.h"
#include "platform/power.h"
#include "platform/subprocess.h"

extern char** environ;

namespace mossgate::termhost {

// ---- Command ----------------------------------------------------------------------

void TaskRuns::taskCmdLocked(Manager& m, const TaskOpenPtr& o, base::SysTime now,
                             const AttnSettings& settings) {
  const TaskAction& act = o->task.Action;
  std::string dir;
  if (!act.Cwd.empty()) {
    const TaskPathResult p = taskResolvePath(act.Cwd, settings);
    if (!p.Reason.empty()) {
      taskEndLocked(m, o, kTaskFailed, p.Reason, std::nullopt, {}, now);
      return;
    }
    struct stat st {};
    if (::stat(p.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      taskEndLocked(m, o, kTaskFailed, kTaskNotDir, std::nullopt, {}, now);
      return;
    }
    dir = p.Path;
  }
  ExecStart s;
  s.Args = {act.Cmd};
  s.Cwd = dir;
  const std::vector<std::string> patterns = cfg_.ExecAllow ? cfg_.ExecAllow() : settings.ExecAllow;
  if (!ExecAllowed(patterns, s)) {
    taskApprAskLocked(m, o, now);
    return;
  }
  const std::vector<std::string> words = execTokens(s).value_or(std::vector<std::string>{});
  if (execGitAllowTokens(s)) {
    taskPhaseLocked(o, kTaskPhaseRunning);
    wg_.Go([this, &m, o, dir, words] { gitWorker(m, o, dir, words); });
    return;
  }
  TaskCmdCtx cmd;
  cmd.Argv = words;
  cmd.Dir = execGitCwd(dir, home());
  cmd.Env = env();
  taskSpawnLocked(m, o, "1", std::move(cmd));
}

void TaskRuns::gitWorker(Manager& m, TaskOpenPtr o, std::string dir, std::vector<std::string> words) {
  const std::string reason = execGitScan(dir, words, home());
  std::vector<std::string> hardEnv;
  if (reason.empty()) hardEnv = execGitHardEnv(env());
  std::lock_guard lk(m.mu());
  if (openLocked(o->run.Run) != o) return;
  if (!reason.empty()) {
    st_.audit(AuditLine("task_cmd_ask").word("id", o->run.Run).word("reason", reason).str());
    taskApprAskLocked(m, o, now());
    return;
  }
  ExecStart s;
  s.Args = {o->task.Action.Cmd};
  s.Cwd = dir;
  TaskCmdCtx cmd;
  cmd.Argv = execGitHardenedRecord(s, words).Args;
  cmd.Dir = execGitCwd(dir, home());
  cmd.Env = std::move(hardEnv);
  taskSpawnLocked(m, o, "1", std::move(cmd));
}

// ---- Kill -------------------------------------------------------------------------

void TaskRuns::taskKillStartLocked(Manager& m, const TaskOpenPtr& o) {
  pcOpsPtr pc = cfg_.Pc;
  if (!pc) {
    taskEndLocked(m, o, kTaskFailed, kTaskNotSupported, std::nullopt, {}, now());
    return;
  }
  taskPhaseLocked(o, kTaskPhaseRunning);
  wg_.Go([this, &m, o, pc] {
    const auto [n, err] = taskKill(*pc, o->task.Action.Proc);
    std::lock_guard lk(m.mu());
    if (openLocked(o->run.Run) != o) return;
    if (!err.empty())
      taskEndLocked(m, o, kTaskFailed, err, n, {}, now());
    else if (n > 0)
      taskEndLocked(m, o, kTaskOK, "", n, {}, now());
    else
      taskEndLocked(m, o, kTaskSkipped, kTaskNoProcess, 0, {}, now());
  });
}

std::pair<int, std::string> TaskRuns::taskKill(const pcOps& pc, std::string_view name) const {
  const int uid = pc.Uid();
  if (uid == 0) return {0, std::string(kTaskNotSupported)};
  const std::vector<pcProc> list = pc.List();
  std::map<int, const pcProc*> byPid;
  for (const pcProc& p : list) byPid[p.Pid] = &p;
  // The daemon and its ancestors are never signalled.
  std::set<int> protect;
  for (int pid = pc.Self(); pid > 1 && !protect.contains(pid);) {
    auto it = byPid.find(pid);
    if (it == byPid.end()) break;
    protect.insert(pid);
    pid = it->second->Ppid;
  }
  const auto matches = [name](const std::string& comm) {
    if (comm == name) return true;
    return name.size() > 15 && comm.size() == 15 && name.substr(0, 15) == comm;
  };
  std::vector<pcRef> sent;
  for (const pcProc& p : list) {
    if (p.Pid <= 1 || protect.contains(p.Pid) || p.Uid != uid || !matches(p.Comm)) continue;
    if (pc.Signal(p.Pid, pcSig::term)) sent.push_back(refOf(p));
  }
  if (sent.empty()) return {0, {}};
  const std::chrono::milliseconds grace =
      cfg_.Grace >= std::chrono::milliseconds(1) ? cfg_.Grace : std::chrono::milliseconds(kTaskKillGrace);
  if (cfg_.Sleep)
    cfg_.Sleep(grace);
  else
    std::this_thread::sleep_for(grace);
  for (const pcRef& r : sent) {
    const std::optional<pcProc> p = pc.Get(r.Pid);
    if (p && p->Start == r.Start && p->Uid == uid) (void)pc.Signal(r.Pid, pcSig::kill);
  }
  return {static_cast<int>(sent.size()), {}};
}

// ---- Power ------------------------------------------------------------------------

void TaskRuns::taskDoPower(Manager& m, const TaskOpenPtr& o, std::string_view kind,
                           std::function<bool()> engineOn) {
  const auto& sc = st_.config();
  std::function<std::expected<void, std::string>(std::string_view)> perform =
      sc && sc->Power ? sc->Power : taskPlatformPower;
  std::unique_lock lk(m.mu());
  const bool current = openLocked(o->run.Run) == o && o->phase == kTaskPhaseRunning &&
                       (!engineOn || engineOn());
  if (!current) {
    lk.unlock();
    st_.audit(AuditLine("task_power_skipped").word("id", o->run.Run).word("act", kind).word("reason", "no_longer_open").str());
    return;
  }
  lk.unlock();
  st_.audit(AuditLine("task_power").word("id", o->run.Run).word("act", kind).str());
  const auto r = perform(kind);
  lk.lock();
  if (r)
    taskEndLocked(m, o, kTaskOK, "", std::nullopt, {}, now());
  else
    taskEndLocked(m, o, kTaskFailed, kTaskPowerFailed, std::nullopt, {}, now());
}

std::optional<std::vector<std::string>> taskPowerArgv(std::string_view kind) {
  if (kind == kTaskPowerSleep) return std::vector<std::string>{"/usr/bin/systemctl", "suspend"};
  if (kind == kTaskPowerReboot) return std::vector<std::string>{"/usr/bin/systemctl", "reboot"};
  if (kind == kTaskPowerShutdown) return std::vector<std::string>{"/usr/bin/systemctl", "poweroff"};
  return std::nullopt;
}

namespace {

// Power programs still running after the wait are reaped here.
base::TaskGroup& powerReapers() {
  static base::TaskGroup* g = new base::TaskGroup();  // lives as long as the process
  return *g;
}

}  // namespace

std::expected<void, std::string> taskPlatformPower(std::string_view kind) {
  const auto argv = taskPowerArgv(kind);
  if (!argv) return std::unexpected("unknown power action");
  if (platform::PowerCommandsRefused()) return std::unexpected(std::string(platform::kPowerRefusedText));
  std::vector<std::string> args = *argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SetFreshSignals(attr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("fork/exec " + args[0] + ": " + std::strerror(rc));
  const auto until = std::chrono::steady_clock::now() + kTaskPowerWait;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      const std::string text = platform::ExitText(st);
      if (text.empty()) return {};
      return std::unexpected(text);
    }
    if (r < 0 && errno != EINTR) return std::unexpected(std::string("wait: ") + std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  powerReapers().Go([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace mossgate::termhost
