// A blocking WebSocket client (RFC 6455) over ws:// and wss://.
//
// Every operation blocks its calling thread until it completes, its deadline passes or
// (for dial) its context is done. A deadline that passes, like a read error, leaves the
// connection broken: the network connection is closed and every later call fails.
// Thread-safety: one thread may read while another writes; writes (messages, pings,
// close) are serialized internally; close() and closeWithCode() may be called from any
// thread at any time and unblock a blocked reader and writer. Each connection owns one
// I/O thread; the object must not be destroyed while another thread is inside one of
// its calls. Nothing here throws.
//
// TLS: the peer's certificate chain and host name (or IP address) are always verified,
// against the system's trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR) or
// the bundle named in DialOptions::caFile. Plain ws:// is refused for hosts other than
// localhost and loopback addresses unless allowPlainRemote is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/net/proxy.h"
#include "pkg/net/url.h"

namespace mossgate::net {

enum class MessageType { Text, Binary };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

struct WsError {
  enum class Kind {
    Other,      // transport, protocol or TLS failure
    Timeout,    // the deadline passed ("i/o timeout")
    Cancelled,  // the dial context was cancelled
    Closed,     // the peer sent a close message (closeCode holds its code) or the link was closed here
    TooBig,     // an inbound message exceeded the read limit (close 1009 was sent)
  };
  Kind kind = Kind::Other;
  std::string text;
  int closeCode = 0;  // the peer's close code when kind is Closed and it sent one, 1005 for none
};

struct DialOptions {
  // Limit of the whole dial (resolve, connect, proxy, TLS and WebSocket handshakes);
  // the context's deadline applies as well.
  std::chrono::milliseconds handshakeTimeout{15000};
  // Extra request headers of the opening handshake (for example User-Agent). No
  // User-Agent is sent unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  // Largest inbound message in bytes; 0 means no limit. Can be changed with setReadLimit.
  std::size_t readLimit = 0;
  ProxyMode proxyMode = ProxyMode::FromEnvironment;
  std::string proxyURL;  // for ProxyMode::Explicit, "http://[user:pass@]host:port"
  // PEM bundle of trusted roots for wss://; empty: the system's trust store.
  std::string caFile;
  // Allow ws:// to hosts that are not loopback.
  bool allowPlainRemote = false;
  // Check that inbound text messages are UTF-8, as RFC 6455 asks: an invalid one fails
  // the connection (close 1007). When false, a text message is delivered as it came,
  // whatever its bytes, still as MessageType::Text, and the connection stays.
  bool checkTextUTF8 = true;
};

// The largest time point: no deadline.
inline constexpr base::SteadyTime kNoDeadline = base::SteadyTime::max();

class WebSocket {
 public:
  // Opens a connection to url ("ws://" or "wss://"). Fails with a WsError whose text
  // begins with "websocket: " (bad URL, refused plain connection, proxy refusal,
  // handshake status, TLS verification, time-out, cancellation).
  static std::expected<std::unique_ptr<WebSocket>, WsError> dial(const base::ContextPtr& ctx,
                                                                 std::string_view url,
                                                                 const DialOptions& opts);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Sets the largest inbound message (0: no limit); applies from the next read on.
  void setReadLimit(std::size_t bytes);

  // Reads one whole message. Pings are answered and pongs skipped while reading.
  // One reader at a time.
  std::expected<Message, WsError> read(base::SteadyTime deadline);

  // Writes one message.
  std::expected<void, WsError> write(MessageType type, std::string_view data, base::SteadyTime deadline);
  std::expected<void, WsError> writeText(std::string_view data, base::SteadyTime deadline) {
    return write(MessageType::Text, data, deadline);
  }
  // Queues one message and returns without waiting for it to go out: messages leave in
  // order, one after the other, from the connection's own thread, and the caller may
  // prepare the next one meanwhile. Waits only while more than 1 MiB is queued. A message
  // not written by its deadline breaks the connection; a failure is returned by the next
  // send (or write, ping) and the reader sees the connection end. write, ping and
  // closeWithCode first wait until the queue is empty.
  std::expected<void, WsError> send(MessageType type, std::string_view data, base::SteadyTime deadline);
  // Sends a ping control message (payload at most 125 bytes).
  std::expected<void, WsError> ping(std::string_view payload, base::SteadyTime deadline);

  // Sends a close message carrying code (as 2 bytes big-endian, no reason text; code 1005
  // sends an empty payload), waits at most one second for it to go out, then closes the
  // network connection. Safe from any thread; later calls do nothing.
  void closeWithCode(std::uint16_t code);
  // Closes the network connection without a close message. Safe from any thread; later
  // calls do nothing. A blocked read or write fails with kind Closed.
  void close();

  // True once the connection is closed or broken.
  bool isClosed() const;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mossgate::net
