// The changes view's requests from the phone: the "more" operation 0 of the attention
// frame (byte 0x30). Intake checks the client, the switch, the session, the client's
// request under way and the host-wide window of 10 requests a minute; an admitted
// request is collected (changes.h) in a task of the manager outside the lock and its
// reply queued in attention chunks under the marker 0xb0.
//
// Locking: the window and the busy marks are guarded by the manager's lock. The frame
// handler takes the lock itself and is called without it; the task takes it only to
// unmark the client, write its audit line and queue the reply.
//
// Ownership: shared by the runtime and the attention feature's frame handler (which
// holds it weakly); bind() ties it to the attention feature before any frame arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/termhost/agents/changes.h"
#include "pkg/termhost/agents/session_cwd.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/supervise/process_ctl.h"
#include "pkg/termhost/session/client.h"

namespace mossgate::termhost {

inline constexpr std::uint8_t kAttnMoreChanges = 0x30;
inline constexpr std::size_t kChgReqMax = 4096;
inline constexpr int kChgWindowMax = 10;
inline constexpr std::chrono::seconds kChgWindow{60};
inline constexpr std::string_view kChgErrFrame = "attn chg";

class AttnChanges : public std::enable_shared_from_this<AttnChanges> {
 public:
  struct Config {
    // The "changes_view" switch; absent: no configuration (every request is "off").
    std::function<bool()> On;
    // Process control: the agent of a terminal session, the agent of an external
    // session, and the work group the tasks are counted in. Null: the shell's directory
    // only, and tasks counted by the manager alone.
    std::shared_ptr<AttnPC> Pc;
    // The changes runner; unset: attnChgRunGit.
    AttnChgGit Git;
    // Where a process's directory is asked; default: the kernel.
    AttnCwdSource Cwd;
  };

  explicit AttnChanges(Config cfg) : cfg_(std::move(cfg)) {}

  // Registers the handler of the "more" byte 0x30 in the attention feature's callouts.
  static void install(const std::shared_ptr<AttnChanges>& self, AttnCallouts& co);
  // Binds the attention feature (not owned; it outlives the frames it serves).
  void bind(AttnFeature& f) { f_ = &f; }

  // The frame handler (without the lock): body is the JSON after the byte 0x30.
  std::string attnChgStart(Client& c, const FrameRef& f);
  // The view is switched on ("changes_view") and the host can find an agent's
  // directory (not a root daemon without a process table). Lock held.
  bool onLocked() const;
  // The window: true and counted when a request is admitted at now. Lock held.
  bool attnChgAdmitLocked(base::SysTime now);
  // Queues the reply in chunks on the client and wakes its writer. Lock held.
  static void attnPostChg(Client& c, base::ByteView reqID, AttnChgRes res);

 private:
  struct Target {
    std::int64_t pid = 0;
    AttnProcRef id;
    std::string reported;
  };
  // The task: finds the directory, collects, then (unless ended was already set by a
  // failure path) unmarks the client, audits and queues the reply.
  void run(const std::shared_ptr<Client>& c, std::uint32_t sid, const std::vector<std::uint8_t>& raw,
           const std::string& req, const Target& t, std::atomic<bool>& ended);
  static void postChunksLocked(Client& c, std::vector<base::Bytes> chunks);

  Config cfg_;
  AttnFeature* f_ = nullptr;
  // Guarded by the manager's lock.
  base::SysTime win_{};
  int n_ = 0;
  std::set<std::uint64_t> busy_;
};

}  // namespace mossgate::termhost
