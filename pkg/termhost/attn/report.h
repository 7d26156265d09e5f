// The attention reporter: sends the sealed attention state of the host's agents to the
// Ky service. A pass seals the current item list and sends it when it changed (or once
// per heartbeat while it is non-empty), with the alert flag when an agent newly needs
// the owner; while attention is off it sends a local-off report instead. Passes are at
// least MinGap apart; a failed seal or send is retried after Retry.
//
// Threads: run is the reporter's own task; wake may be called from any thread (it never
// blocks, and signals collapse into one). once holds the reporter's lock for the whole
// pass, sealing and the Ky call included, so passes never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/key.h"
#include "pkg/termhost/attn/runtime.h"

namespace mossgate::termhost {

inline constexpr std::chrono::milliseconds kAttnMinGap{2500};
inline constexpr std::chrono::seconds kAttnHeartbeat{300};
inline constexpr std::chrono::seconds kAttnRetry{30};
inline constexpr std::string_view kAttnLocalOffMark = "local_off";

// Where reports go (the Ky client).
class attnSink {
 public:
  virtual ~attnSink() = default;
  // The service accepts attention reports from this host.
  virtual bool AttnAllowed() = 0;
  virtual std::expected<void, std::string> ReportAttn(const base::ContextPtr& ctx, std::string_view sealed,
                                                      bool alert) = 0;
  // The live-count side; a sink without it answers false to HasLive.
  virtual bool HasLive() { return false; }
  virtual bool CountsWanted() { return false; }
  virtual std::expected<void, std::string> ReportAttnLive(const base::ContextPtr& ctx, std::string_view sealed,
                                                          bool alert, std::optional<AttnLiveCounts> counts) {
    (void)counts;
    return ReportAttn(ctx, sealed, alert);
  }
};

// The push path of external agents (AttnConfig's PushPath): true while attention is on
// (st's switch), the sink accepts attention reports and the key source yields a report
// key, so that a report can reach the owner's phone with nobody connected. Each part is
// read at every call; the function is called under the manager's lock and never blocks.
std::function<bool()> attnPushRoute(std::shared_ptr<attnState> st, std::shared_ptr<attnSink> sink,
                                    std::function<std::optional<AttnKeyInfo>()> key);

struct AttnReporterConfig {
  std::shared_ptr<attnSink> Sink;
  std::shared_ptr<attnSealer> Seal;
  std::string Device;
  // The current items (the session manager's snapshot of the inbox).
  std::function<std::vector<AttnReportItem>()> Snapshot;
  std::shared_ptr<attnState> Local;
  // The live reader of "share_counts"; absent: no live counts.
  std::function<bool()> ShareCounts;
  std::chrono::nanoseconds MinGap{0}, Heartbeat{0}, Retry{0};  // 0: the defaults
  std::function<base::SysTime()> Now;                          // absent: the wall clock
};

class attnReporter {
 public:
  explicit attnReporter(AttnReporterConfig cfg);
  attnReporter(const attnReporter&) = delete;
  attnReporter& operator=(const attnReporter&) = delete;

  // Waits for wake signals and timers until ctx ends; the first pass comes at the first
  // wake or after one heartbeat.
  void run(const base::ContextPtr& ctx);
  // One pass at now: the time to wait before the next one, 0 meaning one heartbeat.
  std::chrono::nanoseconds once(const base::ContextPtr& ctx, base::SysTime now);
  // Asks for a pass without blocking.
  void wake();
  // Successful sends so far.
  std::uint64_t sent();

 private:
  std::expected<void, std::string> sendItems(const base::ContextPtr& ctx, const std::string& sealed, bool alert,
                                             const std::vector<AttnReportItem>& items);

  AttnReporterConfig cfg_;
  std::mutex mu_;  // held for a whole pass
  std::string lastBody_;
  std::optional<base::SysTime> lastSent_;
  std::set<std::string> seen_;
  std::uint64_t sent_ = 0;

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool woken_ = false;
};

}  // namespace mossgate::termhost
