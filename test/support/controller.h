// An in-process terminal controller for tests and benchmarks: it speaks the terminal
// frame protocol to a host-side client over a loopback transport, one encoded frame per
// record, as a relay session would.
//
// Wiring: hand sendFn() to the host as the client's send function, then bind() the
// function that feeds one frame to the host (typically Client::HandleFrame followed by
// ProtocolError on a non-empty word). send() numbers the controller's frames from 1.
//
// Frames from the host are collected in arrival order; next() and waitFrame() take them,
// and the output of data frames is also gathered per session (output(), waitOutput()).
// With auto-ack on, every data frame is acknowledged at once (counting from the ack
// reply of the open or attach that began the attachment) from a thread of the
// controller's own, so that the host's writer never calls back into itself.
//
// Thread-safety: every method may be called from any thread; frames to the host are
// fed one at a time. Every wait takes a timeout. Not copyable; the destructor stops the
// ack thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/bytes.h"
#include "pkg/termhost/proto/proto.h"

namespace mossgate::testsupport {

class Controller {
 public:
  using Frame = termhost::Frame;
  // Feeds one frame to the host; returns the host's protocol error word or empty.
  using Intake = std::function<std::string(const Frame&)>;
  using Send = std::function<std::expected<void, std::string>(base::ByteView)>;

  Controller();
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The host's send function: takes one encoded frame.
  Send sendFn();
  void bind(Intake intake);

  // Acknowledge every data frame at once with the session's running total.
  void setAutoAck(bool on);
  // Keep the whole output of each session (default) or only its last 64 KiB.
  void setKeepOutput(bool all);
  // While blocked, the host's send function waits (at most 30 seconds).
  void setBlocked(bool blocked);
  // Blocks the host's send function now and lets it go on after d, without a thread of
  // the caller's (which could outlive the controller).
  void blockFor(std::chrono::milliseconds d);
  // Makes the host's send function fail from now on.
  void setFailSends(bool fail);

  // Sends a frame with the next seq; returns the host's word.
  std::string send(std::uint8_t type, std::uint8_t flags, std::uint32_t session,
                   base::ByteView payload = {});
  // Sends a frame with the seq given (the counter is not moved).
  std::string sendSeq(std::uint8_t type, std::uint8_t flags, std::uint32_t session,
                      std::uint32_t seq, base::ByteView payload = {});
  // The seq the next send() uses.
  std::uint32_t nextSeq() const;
  // The seq of the last frame send() sent (the automatic acks take seqs in between, so
  // nextSeq() before a send may not be the seq it gets).
  std::uint32_t lastSeq() const;

  // Requests with their usual payloads; each returns the host's word.
  std::string open(const std::string& name, std::uint16_t cols = 80, std::uint16_t rows = 24,
                   std::uint8_t mode = 0);
  std::string attach(const std::string& name);
  std::string type(std::uint32_t session, const std::string& text);
  std::string ack(std::uint32_t session, std::uint64_t count);

  // The next frame from the host, in arrival order.
  std::optional<Frame> next(std::chrono::milliseconds timeout);
  // The first frame (in arrival order, from the oldest not yet taken) for which pred
  // holds; frames before it are dropped.
  std::optional<Frame> waitFrame(const std::function<bool(const Frame&)>& pred,
                                 std::chrono::milliseconds timeout);
  // The next ack reply or error report (type 7 without flags, or type 8).
  std::optional<Frame> reply(std::chrono::milliseconds timeout);

  // Output of a session as received, and the total byte count.
  std::string output(std::uint32_t session) const;
  std::uint64_t outputBytes(std::uint32_t session) const;
  // Waits until the output of the session contains text.
  bool waitOutput(std::uint32_t session, const std::string& text,
                  std::chrono::milliseconds timeout);
  // Waits until at least count output bytes of the session have arrived in all.
  bool waitBytes(std::uint32_t session, std::uint64_t count, std::chrono::milliseconds timeout);
  // Forgets the gathered output of a session.
  void clearOutput(std::uint32_t session);
  // Frames received with a seq other than the next expected one (should stay 0), and
  // records that were not exactly one valid frame.
  int badSeqs() const;
  int badRecords() const;
  // Number of frames received so far.
  std::uint64_t received() const;

 private:
  std::expected<void, std::string> onRecord(base::ByteView rec);
  void ackLoop(std::stop_token st);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> inbox_;
  std::map<std::uint32_t, std::string> out_;
  std::map<std::uint32_t, std::uint64_t> outBytes_;
  // Output of the current attachment (reset by its ack reply): what an ack counts.
  std::map<std::uint32_t, std::uint64_t> attBytes_;
  std::map<std::uint32_t, std::uint64_t> acks_;  // newest total per session
  std::set<std::uint32_t> attachReqs_;  // seqs of open and attach requests not yet answered
  bool autoAck_ = false;
  bool keepAll_ = true;
  bool blocked_ = false;
  std::optional<std::chrono::steady_clock::time_point> blockedUntil_;  // set by blockFor
  std::uint32_t lastSeq_ = 0;  // guarded by sendMu_
  bool failSends_ = false;
  std::uint32_t expectSeq_ = 1;
  std::uint64_t received_ = 0;
  int badSeqs_ = 0;
  int badRecords_ = 0;

  std::mutex sendMu_;  // feeds frames to the host one at a time
  Intake intake_;
  std::uint32_t seq_ = 1;

  std::jthread acker_;
};

}  // namespace mossgate::testsupport
