// One WebRTC data channel of a peer connection: text and binary messages, the send
// buffer's fill level with its low-water callback, and close.
//
// Callbacks run on the engine's dispatcher thread, in event order, and are looked up
// when each event is delivered, so handlers set from the peer's on-data-channel
// callback see every event of the channel. A channel the remote side opened is open
// when it is handed over; its on-open callback still runs once, first. On-close runs
// once, for a local or remote close or the end of the peer connection.
//
// Thread-safe; the object stays valid while held, also after its peer closed (sends
// then fail). Not copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"

namespace mossgate::rtc {

class Engine;

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  ~DataChannel();

  std::string label() const;
  bool isOpen() const;

  // Queues one message; fails when the channel is not open or the stack refused it.
  std::expected<void, std::string> sendText(std::string_view text);
  std::expected<void, std::string> sendBinary(base::ByteView data);
  // Bytes queued and not yet handed to the transport.
  std::uint64_t bufferedAmount() const;
  // The fill level at which, falling to it, the low callback runs.
  void setBufferedAmountLowThreshold(std::uint64_t bytes);

  void onOpen(std::function<void()> fn);
  // binary is false for text messages.
  void onMessage(std::function<void(base::Bytes data, bool binary)> fn);
  void onBufferedAmountLow(std::function<void()> fn);
  void onClose(std::function<void()> fn);

  // Closes the channel (idempotent); on-close follows.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mossgate::rtc
