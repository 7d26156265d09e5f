// The attention share of the daemon's runtime: the live switches that the session
// manager reads without its lock (attnState), the 2-second attention tick that re-reads
// "attn.json" and acts on it, the hook token file, and the start of the attention
// socket with its clean-up.
//
// The hook token file "attn.hooktoken" is written here and read by ReadAttnHookToken
// (hooktoken.h): 32 hexadecimal characters and a line feed, mode 0600, in the
// state directory.
//
// Threads: Tick runs on the daemon's main loop; the socket's accept loop and its
// clean-up run as tasks of the session manager; the manager's threads read attnState's
// atomics. attnState's mode is guarded by its own lock; the hook token by the runtime's
// lock. Not copyable; shared by the runtime and the tasks it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {

inline constexpr std::string_view kAttnSockFile = "attn.sock";
inline constexpr std::string_view kAttnRotateFile = "attn_rotate";

// The attention switches of one runtime.
class attnState {
 public:
  std::atomic<bool> enabled{false};
  std::atomic<std::int64_t> extIdle{0};  // nanoseconds; 0 before the first apply
  std::atomic<std::int64_t> stall{0};    // nanoseconds plus 1; 0 before the first apply
  std::atomic<bool> autoCont{false};
  std::atomic<bool> phoneAct{false};

  // Takes the settings; true when the switch or "phone_actions" changed.
  bool apply(const AttnSettings& s);
  // The normalised mode ("" before the first apply).
  std::string modeNow() const;
  AttnDuration extIdleFor() const;
  AttnDuration stallFor() const;

 private:
  // Sets enabled from mode_; true when it changed.
  bool recalcLocked();

  mutable std::mutex mu_;
  std::string mode_;
};

// A new hook token (32 hexadecimal characters).
std::string NewAttnHookToken();
// Writes token and a line feed to "attn.hooktoken" in dir, mode 0600, atomically.
std::expected<void, std::string> WriteAttnHookToken(const std::string& dir, const std::string& token);
// Removes the token file; a missing file is no error.
void RemoveAttnHookToken(const std::string& dir);

struct AttnRuntimeConfig {
  std::string Dir;       // the state directory
  std::string SockPath;  // "attn.sock" in it; empty: no attention socket
  std::function<void(std::string_view)> Audit;  // may be absent
  // Extra steps of a switch change after the manager re-evaluated (the reporter's wake).
  std::function<void()> OnSwitch;
  // A rotation was asked for ("attn_rotate" consumed); absent: no key store, and the
  // entry stays. Returns whether the rotation succeeded.
  std::function<bool()> Rotate;
  // The automatic setup step with the settings just read; may be absent.
  std::function<void(const AttnSettings&)> AutoTick;
  // The daemon's hook token after each sync ("" when none), for the external sessions;
  // called without the runtime's lock. May be absent.
  std::function<void(const std::string&)> OnHookToken;
};

class AttnRuntime {
 public:
  explicit AttnRuntime(AttnRuntimeConfig cfg);
  AttnRuntime(const AttnRuntime&) = delete;
  AttnRuntime& operator=(const AttnRuntime&) = delete;

  attnState& state() { return *st_; }
  // The switches for readers that may outlive the runtime (the manager's callbacks).
  std::shared_ptr<attnState> stateShared() const { return st_; }
  const AttnRuntimeConfig& config() const { return cfg_; }

  // Attaches the session manager and its attention feature (once, before Start/Tick).
  void attach(std::shared_ptr<Manager> m, std::shared_ptr<AttnFeature> f);

  // The attention tick: settings, switch change, automatic setup, rotation on request,
  // hook token.
  void Tick();
  // Starts the socket: listens (its error is returned), renews the hook token, serves
  // the socket until ctx ends or Stop, then closes it and removes the socket and token
  // files. Without a socket path nothing happens.
  std::expected<void, std::string> Start(const base::ContextPtr& ctx);
  // Ends what Start began (the clean-up runs on its task).
  void Stop();

  // The current hook token ("" when none).
  std::string hookToken() const;
  void syncHookToken(bool renew);
  void switchChanged(std::string_view why);

 private:
  void audit(std::string_view line) const;

  AttnRuntimeConfig cfg_;
  std::shared_ptr<attnState> st_ = std::make_shared<attnState>();
  std::shared_ptr<Manager> m_;
  std::shared_ptr<AttnFeature> f_;
  mutable std::mutex mu_;  // guards token_ and ctx_
  std::string token_;
  base::ContextPtr ctx_;
};

}  // namespace mossgate::termhost
