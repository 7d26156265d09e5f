#include "pkg/hostsys/child.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "pkg/termhost/proto/audit.h"

namespace mossgate::hostsys {

namespace {

// The waiter's result: the process's exit, reported once.
struct ExitBox {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::string err;
};

}  // namespace

Child::~Child() { stop(false); }

void Child::Start(const Account& account) {
  // A concurrent Start may install its supervision between our stop and our lock, and a
  // concurrent stop may still be ending an earlier daemon: wait for those stops and stop
  // again until this call finds the slot free, so that one slot never runs two daemons.
  for (;;) {
    stop(false);
    std::unique_lock lk(mu_);
    stopped_.wait(lk, [&] { return stopping_ == 0; });
    if (cancel_) continue;
    auto ctx = base::Context::withCancel(base::Context::background());
    cancel_ = ctx;
    active_ = true;
    task_ = std::jthread([this, ctx, account] { supervise(ctx, account); });
    return;
  }
}

void Child::stop(bool keep) {
  base::ContextPtr ctx;
  std::jthread task;
  {
    std::lock_guard lk(mu_);
    ctx = std::move(cancel_);
    cancel_.reset();
    task = std::move(task_);
    active_ = false;
    if (!ctx) return;
    keep_ = keep;
    ++stopping_;
  }
  ctx->cancel();
  if (task.joinable()) task.join();
  std::lock_guard lk(mu_);
  --stopping_;
  stopped_.notify_all();
}

bool Child::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool Child::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

void Child::log(const std::string& line) const {
  if (Logf) Logf(line);
}

bool Child::sleepFor(const base::ContextPtr& ctx, std::chrono::nanoseconds d) const {
  if (Sleep) return Sleep(ctx, d);
  return !ctx->waitFor(d);
}

std::chrono::steady_clock::time_point Child::now() const { return Now ? Now() : std::chrono::steady_clock::now(); }

void Child::setRunning(bool on) {
  std::lock_guard lk(mu_);
  running_ = on;
}

void Child::supervise(const base::ContextPtr& ctx, const Account& account) {
  std::chrono::seconds delay = kFirstDelay;
  while (!ctx->done()) {
    auto proc = Spawn ? Spawn(account) : std::unexpected(std::string("no spawn function"));
    if (!proc) {
      log(termhost::AuditLine("owner_daemon_spawn_failed").num("uid", account.UID).quoted("err", proc.error()));
    } else if (runOnce(ctx, account, *proc, delay)) {
      return;
    }
    if (!sleepFor(ctx, delay)) return;
    delay = std::min(delay * 2, std::chrono::seconds(kMaxDelay));
  }
}

bool Child::runOnce(const base::ContextPtr& ctx, const Account& account, const Proc& proc,
                    std::chrono::seconds& delay) {
  const auto started = now();
  setRunning(true);
  log(termhost::AuditLine("owner_daemon_started").num("uid", account.UID));

  auto box = std::make_shared<ExitBox>();
  std::jthread waiter([box, wait = proc.Wait] {
    std::string err = wait ? wait() : std::string();
    std::lock_guard lk(box->mu);
    box->exited = true;
    box->err = std::move(err);
    box->cv.notify_all();
  });
  bool exited = false;
  {
    auto reg = ctx->onDone([box] {
      std::lock_guard lk(box->mu);
      box->cv.notify_all();
    });
    std::unique_lock lk(box->mu);
    box->cv.wait(lk, [&] { return box->exited || ctx->done(); });
    exited = box->exited;
  }

  if (!exited) {
    bool keep;
    {
      std::lock_guard lk(mu_);
      keep = keep_;
    }
    const bool handoff = keep && proc.Handoff;
    if (handoff) proc.Handoff();
    else if (proc.Kill) proc.Kill();
    waiter.join();
    setRunning(false);
    log(termhost::AuditLine(handoff ? "owner_daemon_handed_off" : "owner_daemon_stopped").num("uid", account.UID));
    return true;
  }

  waiter.join();
  setRunning(false);
  std::string err;
  {
    std::lock_guard lk(box->mu);
    err = box->err;
  }
  log(termhost::AuditLine("owner_daemon_exited").num("uid", account.UID).quoted("err", err.empty() ? "exit 0" : err));
  if (now() - started >= kResetRun) delay = kFirstDelay;
  return false;
}

}  // namespace mossgate::hostsys
