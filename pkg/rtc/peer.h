// One WebRTC peer connection over data channels: configuration (STUN server, the local
// addresses that ICE may gather on), offer and answer, the wait for candidate gathering,
// trickled candidates, connection-state changes and data channels opened by either side.
//
// Every call posts its work to the engine's RTC thread and waits for it (with a
// deadline); none holds a lock of this package while the stack runs, since the stack
// fires some events from inside its own calls. Callbacks run on the engine's dispatcher
// thread (see engine.h); set them before the first description is applied.
//
// Close: the data channels close, about 300 ms later the pipeline is stopped on the RTC
// thread and released; close is idempotent, the state callback then reports kClosed
// once, and every channel's on-close has run. A peer's end that the remote side caused
// (its SCTP association went away) closes the data channels as well.
//
// Thread-safe. Not copyable. Dropping the last reference without close closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/rtc/datachannel.h"
#include "pkg/rtc/engine.h"

namespace mossgate::rtc {

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* PeerStateName(PeerState s);

struct PeerConfig {
  // STUN servers as "stun:host:port"; the stack uses the first only. Empty: none.
  std::vector<std::string> IceServers;
  // When set, ICE gathers on these local IP addresses only (none at all when the list is
  // empty); otherwise on every interface.
  std::optional<std::vector<std::string>> LocalAddresses;
  // How long each call waits for the RTC thread and the stack.
  std::chrono::milliseconds CallTimeout{10000};
};

class PeerConnection {
 public:
  struct Impl;
  static std::expected<std::shared_ptr<PeerConnection>, std::string> New(std::shared_ptr<Engine> engine,
                                                                         PeerConfig cfg);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Descriptions by type word ("offer" or "answer") and SDP text.
  std::expected<void, std::string> setRemoteDescription(const std::string& type, const std::string& sdp);
  std::expected<void, std::string> setLocalDescription(const std::string& type, const std::string& sdp);
  // The SDP text of a new offer or answer (not yet applied). The answer carries
  // "a=max-message-size:262144" in its application section.
  std::expected<std::string, std::string> createOffer();
  std::expected<std::string, std::string> createAnswer();
  // Waits until ICE gathering completes; false at the timeout.
  bool waitGatheringComplete(std::chrono::milliseconds timeout);
  // The local description as it stands now, candidates included; empty when none.
  std::optional<std::string> localDescription();
  // A trickled remote candidate ("candidate:..." text) for media line mline.
  std::expected<void, std::string> addIceCandidate(unsigned mline, const std::string& candidate);
  // A data channel opened from this side.
  std::expected<std::shared_ptr<DataChannel>, std::string> createDataChannel(const std::string& label);

  PeerState state() const;
  void onStateChange(std::function<void(PeerState)> fn);
  // A local candidate: media line and "candidate:..." text.
  void onIceCandidate(std::function<void(unsigned mline, std::string candidate)> fn);
  // A data channel the remote side opened (already open).
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);

  void close();
  // Waits until close has released the pipeline; false at the timeout.
  bool waitClosed(std::chrono::milliseconds timeout);

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mossgate::rtc
