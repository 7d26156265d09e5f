// Inside the WebRTC stack: the records behind PeerConnection and DataChannel, shared by
// this package's sources only (the one place GStreamer's types appear in a header).
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/rtc/datachannel.h"
#include "pkg/rtc/engine.h"
#include "pkg/rtc/peer.h"

namespace mossgate::rtc {

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  std::shared_ptr<Engine> eng;
  std::string label;  // set before the channel is shared; read-only from then on

  mutable std::mutex mu;
  GstWebRTCDataChannel* ch = nullptr;  // a reference; dropped on the RTC thread at the end
  std::vector<gulong> handlers;        // RTC thread or the stack's thread at creation
  bool open = false;
  bool closeSent = false;  // on-close was queued
  std::function<void()> onOpen, onLow, onClose;
  std::function<void(base::Bytes, bool)> onMessage;

  // Connects the channel's signals; fires on-open at once when it is open already.
  void wire(GstWebRTCDataChannel* c, bool remote);
  // Queues on-open, on-close (once) or a message for the dispatcher.
  void fireOpen();
  void fireClose();
  void fireMessage(base::Bytes data, bool binary);
  void fireLow();
  // The end of the peer: the signals are disconnected and the reference dropped. RTC
  // thread.
  void release();
  // A new reference to the channel object, or null once released.
  GstWebRTCDataChannel* ref() const;
};

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  std::shared_ptr<Engine> eng;
  PeerConfig cfg;

  // RTC thread only once built.
  GstElement* pipe = nullptr;
  GstElement* bin = nullptr;
  guint busWatch = 0;
  std::vector<gulong> handlers;

  mutable std::mutex mu;
  std::condition_variable cv;
  PeerState state = PeerState::kNew;
  bool gathered = false;
  bool closing = false;
  bool released = false;
  bool closedReported = false;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  std::function<void(PeerState)> onState;
  std::function<void(unsigned, std::string)> onCandidate;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel;

  std::expected<void, std::string> build();  // RTC thread
  void teardown();                           // RTC thread
  void remoteGone();                         // RTC thread: the association ended
  void stateChanged(PeerState s);
  void close();
  // Takes a remote or local channel object into the peer's list.
  std::shared_ptr<DataChannel::Impl> adopt(GstWebRTCDataChannel* c, bool remote);
};

}  // namespace mossgate::rtc
