// One file channel: the direct data channel a page asks for with an offer on its
// terminal connection. The channel answers the offer with the WebRTC stack, accepts one
// data channel labelled "mg-file", watches that it opens (20 s) and stays in use (10
// minutes idle), and ends exactly once, telling its owner through the gone hook. It
// knows nothing of terminal frames: it talks back through its hooks.
//
// Tasks: the answering task (Start), the watchdog, one sending task per get, and short
// tasks for closes that the stack's callbacks start; all run on the environment's task
// group. Hooks are called without the channel's lock, from those tasks.
//
// Locking: mu guards the fields below it, among them which transfer (put or get) is in
// progress; it is never held while calling the stack, a hook or a transfer's own lock.
// Thread-safe. Shared (New returns a shared pointer): tasks hold the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/taskgroup.h"
#include "pkg/base/timefmt.h"
#include "pkg/p2pfile/offer.h"
#include "pkg/rtc/peer.h"

namespace mossgate::p2pfile {

class p2pChan;
struct p2pPut;
struct p2pGet;

// What the requests need of the accepted data channel: the WebRTC stack's channel, or an
// in-memory one in tests. Thread-safe.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool sendText(std::string_view text) = 0;
  virtual bool sendBinary(base::ByteView data) = 0;
  // Bytes queued and not yet handed to the transport.
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual void close() = 0;
};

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
  // Close in a task of its own (for callers on the stack's threads or inside a reply).
  void closeSoon(std::string reason, bool notify);

  std::uint32_t id() const { return id_; }
  bool closed() const;
  bool opened() const;
  const Hooks& hooks() const { return h_; }
  const std::shared_ptr<Env>& env() const { return env_; }

  enum class Sent { kOk, kNoChannel, kFailed };
  // Sends one message on the open data channel and sets last on success.
  Sent send(base::ByteView data, bool binary);
  // The data channel's send buffer fill (0 without a channel).
  std::uint64_t buffered() const;
  // Waits until the data channel's send buffer ran low (taking the signal), up to timeout.
  bool waitLow(std::chrono::milliseconds timeout);
  // Raises the low-buffer signal (the data channel's low-water callback).
  void lowSignal();

  // The transfer slot: at most one put or get at a time.
  enum class Claim { kOk, kBusy, kClosed };
  bool transferring() const;
  Claim claimPut(std::shared_ptr<p2pPut> p);
  Claim claimGet(std::shared_ptr<p2pGet> g);
  std::shared_ptr<p2pPut> currentPut() const;
  std::shared_ptr<p2pGet> currentGet() const;
  // Clears the slot when it still holds that transfer; whether it did.
  bool clearPut(const p2pPut* p);
  bool clearGet(const p2pGet* g);

  // Takes link as the open data channel, as an accepted "mg-file" channel is taken.
  void adoptForTesting(std::shared_ptr<Link> link);

 private:
  p2pChan(std::uint32_t id, Hooks h, std::shared_ptr<Env> env);
  void answer(std::string offer);
  void watch();
  void fail(std::string_view word);
  void accept(std::shared_ptr<rtc::DataChannel> dc);
  void touch();

  const Hooks h_;
  const std::uint32_t id_;
  const std::shared_ptr<Env> env_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<Link> dc_;
  std::shared_ptr<p2pPut> put_;
  std::shared_ptr<p2pGet> get_;
  bool closed_ = false;
  bool opened_ = false;
  std::chrono::steady_clock::time_point last_;
  bool lowWake_ = false;  // one slot: raised by the low-water callback
};

}  // namespace mossgate::p2pfile
