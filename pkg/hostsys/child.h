// A supervised daemon slot: the root supervisor keeps one daemon running for an account
// (the owner's, or a team seat's), restarts it with a growing delay when it exits, and
// stops it either plainly (its shells end) or so that its shells survive (handed to the
// session keeper).
//
// Restart policy: consecutive short runs wait 1, 2, 4, 8, 16, 32, 60, 60 … s before the
// next start; a run of 300 s or more resets the wait to 1 s; spawn failures back off
// the same way and never reset it. The events ("event=owner_daemon_…", the uid telling
// owner and seats apart) go to Logf.
//
// Locking: mu_ guards the supervision's cancel, its task, the count of stops under way,
// and the running, active and keep flags. Spawn, Logf, Sleep and Now are set before the first Start and not changed
// afterwards. Start, Stop, StopKeep, Running and Active may be called from any thread
// but the child's own tasks (Spawn, Logf and Sleep must not stop their child); a stop
// blocks its caller until the daemon has exited and the supervision task has been
// joined. Each active Child runs one supervision task and, while a process runs, one
// waiter task; both are joined, never detached. Not copyable; the destructor stops the
// daemon plainly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::hostsys {

// The account a daemon runs as.
struct Account {
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  std::vector<std::uint32_t> Groups;  // the primary group first
  std::string Name;
  std::string Home;
  std::string GUID;  // the account's GeneratedUID text
  std::string Seat;  // the seat file's bytes for a seat account; empty for the owner
};

// The handle of one started daemon process.
struct Proc {
  // Blocks until the process has exited; "" for exit status 0, else the exit error's
  // text. May be called any number of times, from several threads.
  std::function<std::string()> Wait;
  // The plain stop of the process.
  std::function<void()> Kill;
  // The keep-shells stop; may be empty.
  std::function<void()> Handoff;
  // The process id where one is known (0 otherwise), for logs and tests.
  int Pid = 0;
};

// One finished log line ("event=… uid=…").
using LogFunc = std::function<void(const std::string& line)>;
// Starts one process for the account.
using SpawnFunc = std::function<std::expected<Proc, std::string>(const Account&)>;
// Waits the duration; false when ctx ended first.
using SleepFunc = std::function<bool(const base::ContextPtr& ctx, std::chrono::nanoseconds d)>;
// The clock the length of a run is measured with.
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

class Child {
 public:
  // The first wait after an exit or a failed spawn, the longest wait, and the run that
  // resets the wait to the first.
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::seconds kResetRun{300};

  SpawnFunc Spawn;
  LogFunc Logf;     // empty: no log
  SleepFunc Sleep;  // empty: a timer raced against the cancellation
  NowFunc Now;      // empty: the steady clock

  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts supervising a daemon for the account; an active child is first stopped
  // plainly.
  void Start(const Account& account);
  // Plain stop: returns once the daemon has exited and supervision has ended; at once
  // when the child is not active.
  void Stop() { stop(false); }
  // The same with the keep-shells stop (a plain stop when the process has no Handoff).
  void StopKeep() { stop(true); }
  // A process of this child is alive now.
  bool Running() const;
  // Started and not stopped since (stays set through exits and restarts).
  bool Active() const;

 private:
  void stop(bool keep);
  void supervise(const base::ContextPtr& ctx, const Account& account);
  // Runs one started process until it exits (false) or ctx ends (true, after stopping it).
  bool runOnce(const base::ContextPtr& ctx, const Account& account, const Proc& proc,
               std::chrono::seconds& delay);
  void log(const std::string& line) const;
  bool sleepFor(const base::ContextPtr& ctx, std::chrono::nanoseconds d) const;
  std::chrono::steady_clock::time_point now() const;
  void setRunning(bool on);

  mutable std::mutex mu_;
  base::ContextPtr cancel_;  // the current supervision's context; empty when not active
  std::jthread task_;        // the current supervision task, joined by the stop that takes it
  int stopping_ = 0;                  // stops still ending a supervision
  std::condition_variable stopped_;  // signalled when stopping_ drops
  bool running_ = false;
  bool active_ = false;
  bool keep_ = false;
};

}  // namespace mossgate::hostsys
