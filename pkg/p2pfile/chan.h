// One file channel: the direct data channel a page asks for with an offer on its
// terminal connection. The channel answers the offer with the WebRTC stack, accepts one
// data channel labelled "mg-file", watches that it opens (20 s) and stays in use (10
// minutes idle), and ends exactly once, telling its owner through the gone hook. It
// knows nothing of terminal frames: it talks back through its hooks.
//
// Tasks: the answering task (Start), the watchdog, and short tasks for closes that the
// stack's callbacks start; all run on the environment's task group. Hooks are called
// without the channel's lock, from those tasks.
//
// Locking: mu guards the fields below it; it is never held while calling the stack or a
// hook. Thread-safe. Shared (New returns a shared pointer): tasks hold the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/base/taskgroup.h"
#include "pkg/base/timefmt.h"
#include "pkg/p2pfile/offer.h"
#include "pkg/rtc/peer.h"

namespace mossgate::p2pfile {

class p2pChan;

// What every file channel of a host shares. Must outlive its channels' tasks (its task
// group waits for them when it goes).
struct Env {
  // The WebRTC stack; absent: every answer fails with "pc_failed".
  std::shared_ptr<rtc::Engine> Engine;
  // The STUN servers ("stun:host:port"); the stack uses the first. Empty: none.
  std::vector<std::string> StunServers;
  // The local addresses to gather on; absent: the interfaces' allowed addresses.
  std::function<std::vector<std::string>()> LocalAddresses;
  // The owner's home folder (the default folder is its "Downloads").
  std::string Home;
  // The watchdog's clock; absent: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // The watchdog's period.
  std::chrono::milliseconds Tick{1000};
  // Messages of an open channel: the request handling. Absent: they are dropped.
  std::function<void(p2pChan&, base::Bytes data, bool binary)> Requests;

  base::TaskGroup Tasks;

  std::chrono::steady_clock::time_point now() const { return Now ? Now() : std::chrono::steady_clock::now(); }
};

struct Hooks {
  // Sends one file-frame payload to the page on this channel's id.
  std::function<void(base::Bytes)> post;
  // Writes one audit line.
  std::function<void(std::string)> audit;
  // The channel ended (called once); notify: the page gets a close notice.
  std::function<void(bool notify)> gone;
  // The client's label for log lines.
  std::string label;
};

// End reasons.
inline constexpr std::string_view kEndClosedByPage = "closed_by_page";
inline constexpr std::string_view kEndDisconnect = "disconnect";
inline constexpr std::string_view kEndDCClosed = "dc_closed";
inline constexpr std::string_view kEndNoDirect = "no_direct";
inline constexpr std::string_view kEndIdle = "idle";
inline constexpr std::string_view kEndBadOffer = "bad_offer";
inline constexpr std::string_view kEndPCFailed = "pc_failed";

inline constexpr std::chrono::seconds kOpenWait{20};
inline constexpr std::chrono::minutes kIdle{10};
inline constexpr std::chrono::seconds kGatherWait{5};

// The folder the page shows first: the home folder's "Downloads" when it is a folder,
// else the home folder, else empty.
std::string defaultDir(const std::string& home);

class p2pChan : public std::enable_shared_from_this<p2pChan> {
 public:
  // Sets last to now; starts nothing.
  static std::shared_ptr<p2pChan> New(std::uint32_t id, std::function<void(base::Bytes)> post,
                                      std::function<void(std::string)> audit, std::function<void(bool)> gone,
                                      std::string label, std::shared_ptr<Env> env);
  p2pChan(const p2pChan&) = delete;
  p2pChan& operator=(const p2pChan&) = delete;

  // Starts the answering task with the page's offer SDP.
  void Start(std::string offerSDP);
  // Ends the channel (once): the peer connection closes, gone(notify) runs and the
  // "p2pfile_close" line is written. Later calls do nothing.
  void Close(std::string_view reason, bool notify);

  std::uint32_t id() const { return id_; }
  bool closed() const;
  bool opened() const;
  // Sends one message on the open data channel; false when there is none or it failed.
  bool send(base::ByteView data, bool binary);
  // Waits until the data channel's send buffer ran low (taking the signal), up to timeout.
  bool waitLow(std::chrono::milliseconds timeout);

 private:
  p2pChan(std::uint32_t id, Hooks h, std::shared_ptr<Env> env);
  void answer(std::string offer);
  void watch();
  void fail(std::string_view word);
  void closeSoon(std::string reason, bool notify);
  void accept(std::shared_ptr<rtc::DataChannel> dc);
  void touch();

  const Hooks h_;
  const std::uint32_t id_;
  const std::shared_ptr<Env> env_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> dc_;
  bool closed_ = false;
  bool opened_ = false;
  std::chrono::steady_clock::time_point last_;
  bool lowWake_ = false;  // one slot: raised by the low-water callback
};

}  // namespace mossgate::p2pfile
