// Folder supervise/: supervision of the coding agents. The hook installer with its
// order-preserving JSON editor and configuration backups, the MCP entries, human help
// and the MCP server's takeover door, agent process control, stall and usage-limit
// supervision, browser takeover and takeover hints. Uses proto, pty, keeper, session,
// store, access, exec, git and the attention core (attn); agents, tasks and the runtime
// build on it, attn and owner never include it.
//
// Stall supervision and auto-continue: on every attention tick a busy agent (busy by its
// screen, or inside a turn by its hooks) that shows no progress for the stall time gets
// a "stalled" item; a usage-limit line on the screen or in a hook message gets a "limit"
// item with its reset time. The owner may send Esc, Enter or the word continue to such
// an agent from the phone; when switched on, a limit reported by a trusted hook (Claude's
// StopFailure) is continued by itself 30 s after its reset, at most once per 30 minutes
// per session and three times in 24 hours across all sessions (the log of those times
// survives restarts in "attn_autocont.json").
//
// Locking: the states and the write queue are guarded by the manager's lock; methods
// ending in "Locked" expect it held and never block. An auto-continue is decided in two
// steps: the tick (lock held) picks the session, then, after the lock is released, the
// log is read and saved and the agent's process identified (the log has its own lock,
// logMu_), and the lock is taken again to check that the item is still the one picked
// before it is resolved. attnDoWrites runs without the manager's lock, each write under
// the session's own input lock.
//
// Ownership: made by the runtime before the attention feature (install puts its
// callouts in), then bound to that feature, which must outlive its use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/process.h"
#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {

// The file of the automatic-continue log in the state directory.
inline constexpr std::string_view kAttnAutoLogFile = "attn_autocont.json";
inline constexpr std::size_t kAttnAutoLogMax = 64;   // entries a readable log may hold
inline constexpr int kAttnAutoPerDay = 3;            // continues in 24 h, all sessions

// A write into a terminal decided under the manager's lock, carried out after it.
struct attnWrite {
  SessionPtr s;
  std::string b;
};

// Writes each one in order under its session's input lock (no manager lock held).
void attnDoWrites(const std::vector<attnWrite>& writes);

// The bytes of a phone key ("esc", "enter", "continue"); none for another name.
std::optional<std::string> attnKeyBytes(std::string_view key);

// Whether a hook event is a trusted report of a usage limit: Claude's "StopFailure"
// with an error type naming a limit, billing or quota.
bool attnTrustedLimit(const HookEvent& ev);

// The times of the log that still count at now: less than 24 h old and not more than
// 5 minutes in the future.
std::vector<base::SysTime> attnAutoRecent(const std::vector<base::SysTime>& times,
                                          base::SysTime now);

class AttnStall {
 public:
  struct Config {
    // The agent process of a terminal session, from its shell (null: none found).
    std::function<std::optional<pcRef>(const ProcessPtr& shell)> identOf;
  };

  AttnStall() = default;
  explicit AttnStall(Config cfg) : cfg_(std::move(cfg)) {}
  AttnStall(const AttnStall&) = delete;
  AttnStall& operator=(const AttnStall&) = delete;

  // Puts stall supervision into co: the tick, the usage-limit check of hook events, the
  // phone's keys, the item fields and the queued writes.
  static void install(const std::shared_ptr<AttnStall>& self, AttnCallouts& co);
  // The feature whose settings apply (once, before use).
  void bind(AttnFeature& f) { f_ = &f; }

  // ---- Under the manager's lock ----
  void attnStallTick(Manager& m, Session& s, attnSess& a, base::SysTime now,
                     AttnDuration quiet, bool hookRecent);
  // One tick of an external session (it has no screen).
  void attnStallExtTick(Manager& m, attnSess& a, base::SysTime now);
  // Whether an external session must not expire yet.
  bool attnExtKeep(const attnSess& a, base::SysTime now) const;
  void attnLimitFromHook(attnSess& a, base::SysTime now, const HookEvent& ev);
  // A phone key: a refusal word (empty: accepted) and the bytes to write.
  std::pair<std::string, std::string> attnSendKey(attnSess& a, Session* s, std::string_view key,
                                                  base::SysTime now);
  void attnAutoTick(Manager& m, Session& s, attnSess& a, base::SysTime now);
  bool attnRaiseLimit(attnSess& a, base::SysTime now, base::SysTime reset, std::string_view src);
  void attnArmLimit(attnSess& a, base::SysTime reset, bool trusted);
  std::pair<bool, bool> attnAgentAlive(std::int64_t pid) const;
  // Both with logMu_ held, the manager's lock not.
  void attnAutoLoad(Manager& m, base::SysTime now);
  bool attnAutoSave();
  std::string attnAutoPath() const;
  static void attnFillExtra(AttnItem& it, const attnSess& a);
  // A session picked by the tick for an auto-continue, decided after the lock is gone.
  struct AutoAsk {
    SessionPtr s;
    ProcessPtr proc;
    pcRef ref;
    std::string attn;
    base::SysTime now;
  };
  // Takes the queued writes.
  std::vector<attnWrite> takeWritesLocked() { return std::exchange(writes_, {}); }
  std::vector<AutoAsk> takeAsksLocked() { return std::exchange(asks_, {}); }
  // Decides the picked sessions: takes logMu_, then the manager's lock (not held by the
  // caller), and types the continues.
  void attnAutoRun(Manager& m, const std::vector<AutoAsk>& asks);

 private:
  const AttnConfig& acfg() const;
  static void resolve(attnSess& a);

  Config cfg_;
  AttnFeature* f_ = nullptr;
  std::vector<attnWrite> writes_;      // attnWrites
  std::vector<AutoAsk> asks_;          // picked by this tick
  std::mutex logMu_;
  std::vector<base::SysTime> log_;     // attnAutoLog, oldest first
  bool loaded_ = false;                // attnAutoLoaded
};

}  // namespace mossgate::termhost
