#include "pkg/termhost/exec/sec_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "pkg/base/files.h"
#include "pkg/base/taskgroup.h"
#include "pkg/termhost/exec/appr.h"
#include "pkg/termhost/exec/jobs.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

namespace {

constexpr auto kCacheFor = std::chrono::nanoseconds(1999999999);
constexpr auto kPollAhead = std::chrono::milliseconds(500);

}  // namespace

AttnSecStamp attnSecStat(const std::string& dir) {
  struct stat st{};
  const std::string path = dir + "/attn.json";
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          std::int64_t(st.st_size)};
}

AttnSecReader::AttnSecReader(AttnSecReaderConfig cfg) : cfg_(std::move(cfg)) {}

base::SysTime AttnSecReader::now() const {
  return cfg_.Now ? cfg_.Now() : base::SysTime(std::chrono::system_clock::now());
}

void AttnSecReader::run(const std::function<void()>& cb) {
  if (!cb) return;
  try {
    cb();
  } catch (...) {
    // A fault of the callback is dropped: the latch stays set.
  }
}

std::function<void()> AttnSecReader::readLocked(base::SysTime t) {
  at_ = t;
  read_ = true;
  stamp_ = attnSecStat(cfg_.Dir);
  AttnSecFile f;
  if (cfg_.Read) {
    if (auto r = cfg_.Read(cfg_.Dir)) f = std::move(*r);
  }
  // The effective mode: the reader gives "on", "off" or "auto"; anything else is off.
  if (f.Mode != "on" && f.Mode != "auto") f.Sec.Security = false;
  std::function<void()> fire;
  if (f.Sec.ExecApproval && !latched_) {
    latched_ = true;
    fire = onOn_;
  }
  if (latched_) f.Sec.ExecApproval = true;
  cur_ = std::move(f.Sec);
  return fire;
}

attnbase::AttnSecSettings AttnSecReader::Get() {
  std::function<void()> fire;
  attnbase::AttnSecSettings out;
  {
    std::lock_guard lk(mu_);
    const base::SysTime t = now();
    if (!read_ || (!watched_ && t - at_ > kCacheFor) || t < at_) fire = readLocked(t);
    out = cur_;
  }
  run(fire);
  return out;
}

void AttnSecReader::Poll() {
  const AttnSecStamp st = attnSecStat(cfg_.Dir);
  std::function<void()> fire;
  {
    std::lock_guard lk(mu_);
    // Also when the cache is about to go stale: Get, which runs under the session
    // manager's lock, then finds a fresh copy and does not read the file there.
    const base::SysTime t = now();
    if (!read_ || !(st == stamp_) || (!watched_ && t - at_ > kCacheFor - kPollAhead) || t < at_)
      fire = readLocked(t);
  }
  run(fire);
}

void AttnSecReader::Reload() {
  std::function<void()> fire;
  {
    std::lock_guard lk(mu_);
    fire = readLocked(now());
  }
  run(fire);
}

void AttnSecReader::SetWatched(bool on) {
  std::lock_guard lk(mu_);
  watched_ = on;
}

// ---- The watch ----------------------------------------------------------------------

AttnSecWatch::AttnSecWatch(std::shared_ptr<AttnSecReader> r, AttnSecWatchConfig cfg)
    : r_(std::move(r)), cfg_(std::move(cfg)) {
  if (cfg_.Poll <= std::chrono::milliseconds::zero()) cfg_.Poll = std::chrono::milliseconds(250);
  if (cfg_.SafetyPoll <= std::chrono::milliseconds::zero()) cfg_.SafetyPoll = std::chrono::seconds(5);
  if (!cfg_.Open) cfg_.Open = [](const std::string& path) { return platform::FileWatch::Open(path); };
  {
    std::lock_guard lk(mu_);
    armLocked();
  }
  // The first read after the watch is set: a change before it is in this read.
  if (r_) r_->Reload();
  th_ = std::jthread([this] { run(); });
}

AttnSecWatch::~AttnSecWatch() { Stop(); }

void AttnSecWatch::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (w_) w_->Stop();
  }
  cv_.notify_all();
  if (th_.joinable() && th_.get_id() != std::this_thread::get_id()) th_.join();
}

bool AttnSecWatch::Watching() const { return watching_.load(); }

void AttnSecWatch::armLocked() {
  if (stopping_) return;
  if (w_) {
    (void)w_->Rearm();
  } else if (auto w = cfg_.Open(base::joinPath(cfg_.Dir, "attn.json"))) {
    w_ = std::move(*w);
  }
  setWatching(w_ && w_->Armed());
}

void AttnSecWatch::setWatching(bool on) {
  watching_.store(on);
  if (r_) r_->SetWatched(on);
}

void AttnSecWatch::run() {
  base::NameThisThread("sec_watch");
  using Clock = std::chrono::steady_clock;
  auto lastTry = Clock::now();
  for (;;) {
    platform::FileWatch* w = nullptr;
    {
      std::unique_lock lk(mu_);
      if (stopping_) return;
      if (watching_.load()) w = w_.get();  // only this thread replaces w_
    }
    // The reader's callbacks never throw out of it (run catches them); its read
    // function is the attention settings reader, which does not throw either.
    if (w) {
      switch (w->Wait(cfg_.SafetyPoll)) {
        case platform::FileWatch::Event::Stopped:
          return;
        case platform::FileWatch::Event::Changed:
          // Not armed: the watch was lost; the reader is polled from now on.
          if (!w->Armed()) setWatching(false);
          if (r_) r_->Reload();
          break;
        case platform::FileWatch::Event::Timeout:
          if (r_) r_->Poll();
          break;
      }
      lastTry = Clock::now();
      continue;
    }
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, cfg_.Poll, [this] { return stopping_; })) return;
    }
    if (r_) r_->Poll();
    if (Clock::now() - lastTry >= cfg_.SafetyPoll) {
      lastTry = Clock::now();
      bool armed = false;
      {
        std::lock_guard lk(mu_);
        armLocked();
        armed = watching_.load();
      }
      // Changes while no watch was set are in this read.
      if (armed && r_) r_->Reload();
    }
  }
}

void AttnSecReader::OnExecApprovalOn(std::function<void()> cb) {
  std::lock_guard lk(mu_);
  onOn_ = std::move(cb);
}

bool AttnSecReader::Latched() {
  std::lock_guard lk(mu_);
  return latched_;
}

std::expected<void, std::string> AttnSecReader::ReleaseExecApproval() {
  std::lock_guard lk(mu_);
  if (!cfg_.ClearExecApproval) return std::unexpected(std::string("no settings writer"));
  if (auto r = cfg_.ClearExecApproval(cfg_.Dir); !r) return r;
  latched_ = false;
  // The file now says false: this read cannot set the latch again.
  (void)readLocked(now());
  return {};
}

// ---- Process trees ------------------------------------------------------------------

ExecProcOps systemExecProcOps() {
  ExecProcOps o;
  o.List = [] { return platform::readProcTable(platform::ProcFields::WithUid); };
  o.Uid = [] { return static_cast<int>(::geteuid()); };
  o.Self = [] { return static_cast<int>(::getpid()); };
  o.Get = [](int pid) { return platform::readProc(pid, platform::ProcFields::WithUid); };
  o.Kill = [](int pid) { return ::kill(pid, SIGKILL) == 0; };
  return o;
}

std::vector<std::pair<int, std::int64_t>> cliTree(const platform::ProcTable& procs,
                                                  const std::vector<int>& roots, int uid,
                                                  int self) {
  const std::set<int> rootSet(roots.begin(), roots.end());
  std::vector<bool> marked(procs.size(), false);
  std::set<int> markedPids;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const platform::ProcInfo& p = procs[i];
    if (rootSet.count(p.pid) || rootSet.count(p.sid) || rootSet.count(p.pgid)) {
      marked[i] = true;
      markedPids.insert(p.pid);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < procs.size(); ++i) {
      if (marked[i] || !markedPids.count(procs[i].ppid)) continue;
      marked[i] = true;
      markedPids.insert(procs[i].pid);
      grew = true;
    }
  }
  std::vector<std::pair<int, std::int64_t>> out;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const platform::ProcInfo& p = procs[i];
    if (marked[i] && p.uid == uid && p.pid > 1 && p.pid != self) out.emplace_back(p.pid, p.start);
  }
  return out;
}

int cliTreeKill(const ExecProcOps& ops, const std::vector<int>& roots) {
  if (roots.empty() || !ops.List || !ops.Get || !ops.Kill) return 0;
  auto procs = ops.List();
  if (!procs) return 0;
  const int uid = ops.Uid ? ops.Uid() : static_cast<int>(::geteuid());
  const int self = ops.Self ? ops.Self() : static_cast<int>(::getpid());
  int sent = 0;
  for (const auto& [pid, start] : cliTree(*procs, roots, uid, self)) {
    // The pid must still name the same process: a reused pid has another start time.
    const auto now = ops.Get(pid);
    if (!now || now->start != start) continue;
    if (ops.Kill(pid)) ++sent;
  }
  return sent;
}

void ExecApprSwitchedOn(Manager& m, ExecJobTable* jobs, ExecApprGate& gate,
                        const ExecProcOps& ops) {
  // The sessions and jobs are marked ended first, so that their close and exit records
  // say why; their processes are killed from the scan, which still sees every tree
  // whole, and only then by the usual kill.
  std::vector<int> roots;
  std::vector<SessionPtr> marked;
  int ended = 0;
  {
    std::lock_guard lk(m.mu());
    if (m.stoppingLocked()) return;
    for (const auto& [id, s] : m.sessionsLocked()) {
      if (!execApprKey(s->owner) || s->exited || s->ending) continue;
      if (s->proc && s->proc->Pid() > 1) roots.push_back(s->proc->Pid());
      gate.execApprShellMarkLocked(m, *s);
      marked.push_back(s);
      ++ended;
    }
    if (jobs) {
      for (int pid : jobs->markUngatedCliLocked(m, ended))
        if (pid > 1) roots.push_back(pid);
    }
  }
  const int procs = cliTreeKill(ops, roots);
  std::lock_guard lk(m.mu());
  for (const SessionPtr& s : marked) {
    if (s->exited || !s->proc) continue;
    auto p = s->proc;
    m.go("exec_approval_kill", [p] { p->Kill(); }, [] {});
  }
  // Shells that opened meanwhile.
  std::vector<SessionPtr> late;
  for (const auto& [id, s] : m.sessionsLocked())
    if (execApprKey(s->owner) && !s->exited && !s->ending) late.push_back(s);
  for (const SessionPtr& s : late) {
    gate.execApprShellKillLocked(m, *s);
    ++ended;
  }
  if (jobs) jobs->killMarkedLocked();
  if (ended > 0 || procs > 0)
    m.audit(AuditLine("exec_approval_on").num("ended", ended).num("procs", procs).str());
}

}  // namespace mossgate::termhost
