#include "pkg/net/websocket.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

// GCC reports a false "may be used uninitialized" inside Beast's HTTP parser in
// sanitizer builds (Clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "pkg/base/base64.h"
#include "pkg/base/taskgroup.h"

namespace mossgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

WsError makeError(WsError::Kind kind, std::string text, int code = 0) {
  return WsError{kind, "websocket: " + std::move(text), code};
}

// Far-away deadlines are waited for without a time limit (and never overflow).
bool unbounded(base::SteadyTime t) {
  return t >= std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
}

struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
};

struct Outcome {
  error_code ec;
  bool timedOut = false;
  bool cancelled = false;
};

using Done = std::function<void(error_code)>;

// A message goes out as one WebSocket frame, masked through a buffer that holds a whole
// terminal record (64 KiB and its seal), so that it leaves in one write. Beast's default
// (4 KiB frames, each masked and written on its own) costs the relay path sixteen
// frames, sixteen writes and the peer's reassembly for every full record. The messages
// themselves are the same either way.
constexpr std::size_t kWriteBuffer = 72 * 1024;
// Bytes that send() may hold before it waits for the connection to take them.
constexpr std::size_t kSendQueueBytes = 1 << 20;
// Messages read ahead of the reader, in bytes (one message may go beyond).
constexpr std::size_t kReadAheadBytes = 256 << 10;

// One message handed to send(): written in turn by the I/O thread.
struct QueuedMsg {
  bool text = false;
  std::string data;
  base::SteadyTime deadline;
};

// The WebSocket layer checks every inbound text message for UTF-8 and fails the
// connection on a bad one; it has no setting to skip the check. This layer sits between
// it and the transport and, while relabelling is on, marks every inbound data frame
// that opens a text message as binary (opcode 1 becomes 2) before the WebSocket layer
// parses it, remembering the message's real type for the reader.
//
// It follows the inbound byte stream: the handshake reply up to its blank line, then
// frame headers and payloads (the server's frames are not masked, but a mask key is
// skipped if present). Outbound bytes pass unchanged. Used on the I/O thread only.
template <class Next>
class TextAsBinary {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit TextAsBinary(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  void setRelabel(bool on) { relabel_ = on; }
  // Whether the oldest message whose first frame was seen and not yet taken was a text
  // message; nullopt when relabelling is off or no such message was seen.
  std::optional<bool> takeMessageType() {
    if (!relabel_ || starts_.empty()) return std::nullopt;
    const bool text = starts_.front();
    starts_.pop_front();
    return text;
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          next_.async_read_some(bufs, [this, bufs, handler = std::move(handler)](error_code ec,
                                                                                  std::size_t n) mutable {
            if (relabel_) {
              std::size_t left = n;
              for (auto it = asio::buffer_sequence_begin(bufs); left > 0 && it != asio::buffer_sequence_end(bufs);
                   ++it) {
                asio::mutable_buffer b = *it;
                const std::size_t take = std::min(left, b.size());
                scan(static_cast<unsigned char*>(b.data()), take);
                left -= take;
              }
            }
            std::move(handler)(ec, n);
          });
        },
        token, buffers);
  }

 private:
  enum class Phase { Reply, Header, Payload };

  void scan(unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      switch (phase_) {
        case Phase::Reply: {
          // The handshake reply ends with "\r\n\r\n"; crlf_ counts how much of it was seen.
          const unsigned char c = p[i++];
          if (c == '\r') crlf_ = crlf_ == 2 ? 3 : 1;
          else if (c == '\n' && (crlf_ == 1 || crlf_ == 3)) ++crlf_;
          else crlf_ = 0;
          if (crlf_ == 4) phase_ = Phase::Header;
          break;
        }
        case Phase::Header: {
          if (have_ == 0) {
            const unsigned op = p[i] & 0x0f;
            if (op == 1) {
              p[i] = static_cast<unsigned char>((p[i] & 0xf0) | 2);
              starts_.push_back(true);
            } else if (op == 2) {
              starts_.push_back(false);
            }
          }
          header_[have_++] = p[i++];
          if (have_ == 2) {
            const unsigned len7 = header_[1] & 0x7f;
            need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
          }
          if (have_ >= 2 && have_ == need_) {
            const unsigned len7 = header_[1] & 0x7f;
            std::uint64_t len = len7;
            if (len7 == 126) len = (std::uint64_t{header_[2]} << 8) | header_[3];
            if (len7 == 127) {
              len = 0;
              for (int k = 2; k < 10; ++k) len = (len << 8) | header_[k];
            }
            have_ = 0;
            need_ = 2;
            left_ = len;
            phase_ = left_ > 0 ? Phase::Payload : Phase::Header;
          }
          break;
        }
        case Phase::Payload: {
          const std::uint64_t take = std::min<std::uint64_t>(left_, n - i);
          i += static_cast<std::size_t>(take);
          left_ -= take;
          if (left_ == 0) phase_ = Phase::Header;
          break;
        }
      }
    }
  }

  Next next_;
  bool relabel_ = false;
  Phase phase_ = Phase::Reply;
  int crlf_ = 0;
  unsigned char header_[14] = {};
  std::size_t have_ = 0, need_ = 2;
  std::uint64_t left_ = 0;
  std::deque<bool> starts_;  // per data message begun: whether it was text
};

// Closing a connection tears down the layer below.
template <class Next, class Handler>
void async_teardown(beast::role_type role, TextAsBinary<Next>& s, Handler&& handler) {
  using beast::async_teardown;             // TLS streams
  using beast::websocket::async_teardown;  // TCP sockets
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
template <class Next>
void teardown(beast::role_type role, TextAsBinary<Next>& s, error_code& ec) {
  using beast::teardown;
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace

struct WebSocket::Impl {
  // The I/O context is declared first so that it is destroyed last.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<ssl::context> sslCtx;
  tcp::resolver resolver{ioc};
  std::unique_ptr<ws::stream<TextAsBinary<tcp::socket>>> plain;
  std::unique_ptr<ws::stream<TextAsBinary<ssl::stream<tcp::socket>>>> tls;
  std::thread thread;

  std::mutex readMu;
  std::timed_mutex writeMu;
  std::atomic<std::size_t> readLimit{0};
  std::atomic<bool> closed{false};       // close() or a failure broke the connection
  std::atomic<bool> closeSent{false};    // closeWithCode ran
  std::atomic<bool> closedHere{false};   // close() was called by the owner

  // The send queue (send()): messages in order, written one at a time on the I/O thread
  // while pumping is set. qErr holds the failure that ended it; write, ping and close
  // first wait until the queue is empty, so that no two writes overlap.
  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<QueuedMsg> q;
  std::size_t qBytes = 0;
  bool pumping = false;
  std::optional<WsError> qErr;
  asio::steady_timer qTimer{ioc};

  // Read-ahead (read()): from the first read on, the I/O thread keeps one read in flight
  // while less than kReadAheadBytes wait in the inbox, so that a message that arrives right
  // behind another (a flow ack, then a keystroke) is there when the reader asks for it,
  // and the reader does not have to hand each read to the I/O thread and wait for it.
  // inErr is the failure that ended the reading; the reader gets it after the messages
  // that came before it. readBuf belongs to the read in flight (I/O thread).
  std::mutex inMu;
  std::condition_variable inCv;
  std::deque<Message> inbox;
  std::size_t inboxBytes = 0;
  bool inFlight = false;
  std::optional<error_code> inErr;
  int peerCloseCode = 0;  // with inErr, when the peer sent a close message
  beast::flat_buffer readBuf;

  Impl() {
    thread = std::thread([this] {
      base::NameThisThread("ws_io");
      ioc.run();
    });
  }
  ~Impl() {
    abort();
    work.reset();
    if (thread.joinable()) thread.join();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  template <class F>
  void visit(F&& f) {
    if (plain) f(*plain);
    else f(*tls);
  }
  tcp::socket& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls); }

  // Closes the network connection on the I/O thread; pending operations fail.
  void abort() {
    closed = true;
    asio::post(ioc, [this] {
      error_code ec;
      resolver.cancel();
      qTimer.cancel();
      lowest().close(ec);
    });
  }

  // On the I/O thread: reads the next message into the inbox, then (through wantMore) the
  // one after it while the inbox has room.
  void readAhead() {
    readBuf.clear();
    visit([&](auto& s) {
      s.read_message_max(readLimit);  // 0: no limit
      s.async_read(readBuf, [this, &s](error_code ec, std::size_t) {
        // A relabelled text message arrives as binary; its real type was noted.
        const bool text = s.next_layer().takeMessageType().value_or(s.got_text());
        {
          std::lock_guard lk(inMu);
          inFlight = false;
          if (ec) {
            if (ec == ws::error::closed)
              peerCloseCode = s.reason().code == ws::close_code::none ? 1005 : s.reason().code;
            inErr = ec;
          } else {
            Message m{text ? MessageType::Text : MessageType::Binary, beast::buffers_to_string(readBuf.data())};
            inboxBytes += m.data.size();
            inbox.push_back(std::move(m));
            wantMore();
          }
        }
        inCv.notify_all();
      });
    });
  }

  // With inMu held: starts the next read on the I/O thread unless one is in flight, the
  // reading has ended or the inbox is full.
  void wantMore() {
    if (inFlight || inErr || closed || inboxBytes >= kReadAheadBytes) return;
    inFlight = true;
    asio::post(ioc, [this] { readAhead(); });
  }

  // Ends the send queue with err (the first failure is kept) and breaks the connection.
  // From any thread: the queue itself is emptied by pump on the I/O thread, once the
  // write in flight (whose buffer is the queue's front) has ended.
  void failQueue(WsError err) {
    closed = true;  // before anyone learns of the failure
    {
      std::lock_guard lk(qMu);
      if (!qErr) qErr = std::move(err);
    }
    qCv.notify_all();
    abort();
  }

  // On the I/O thread: writes the message at the front of the queue, then the next, until
  // the queue is empty. A message still unwritten at its deadline breaks the connection.
  void pump() {
    QueuedMsg* m = nullptr;
    {
      std::lock_guard lk(qMu);
      if (q.empty() || qErr) {
        q.clear();
        qBytes = 0;
        pumping = false;
        qCv.notify_all();
        return;
      }
      m = &q.front();  // stays in place: the queue only grows at its back meanwhile
    }
    if (!unbounded(m->deadline)) {
      qTimer.expires_at(m->deadline);
      qTimer.async_wait([this](error_code ec) {
        if (ec) return;  // cancelled: the write ended first
        failQueue(makeError(WsError::Kind::Timeout, "write: i/o timeout"));
      });
    }
    visit([&](auto& s) {
      s.text(m->text);
      s.async_write(asio::buffer(m->data), [this](error_code ec, std::size_t) {
        qTimer.cancel();
        if (ec) {
          failQueue(closedHere ? makeError(WsError::Kind::Closed, "use of closed network connection", 1006)
                               : makeError(WsError::Kind::Other, "write: " + ec.message()));
          pump();  // empties the queue
          return;
        }
        {
          std::lock_guard lk(qMu);
          if (!q.empty()) {
            qBytes -= q.front().data.size();
            q.pop_front();
          }
        }
        qCv.notify_all();
        pump();
      });
    });
  }

  // Takes the write lock by the deadline (what: the operation's name in the timeout's
  // text) on a connection that is neither closed nor closing.
  std::expected<std::unique_lock<std::timed_mutex>, WsError> lockForWrite(base::SteadyTime deadline,
                                                                         std::string_view what) {
    std::unique_lock wl(writeMu, std::defer_lock);
    if (unbounded(deadline)) wl.lock();
    else if (!wl.try_lock_until(deadline))
      return std::unexpected(makeError(WsError::Kind::Timeout, std::string(what) + ": i/o timeout"));
    if (closed || closeSent)
      return std::unexpected(makeError(WsError::Kind::Closed, "use of closed network connection", 1006));
    return wl;
  }

  // Waits until every queued message is written (true) or the queue failed or the
  // deadline passed (false, with the error).
  std::expected<void, WsError> drained(base::SteadyTime deadline) {
    std::unique_lock lk(qMu);
    auto done = [this] { return qErr || (!pumping && q.empty()); };
    if (unbounded(deadline)) qCv.wait(lk, done);
    else if (!qCv.wait_until(lk, deadline, done)) {
      lk.unlock();
      failQueue(makeError(WsError::Kind::Timeout, "write: i/o timeout"));
      return std::unexpected(makeError(WsError::Kind::Timeout, "write: i/o timeout"));
    }
    if (qErr) return std::unexpected(*qErr);
    return {};
  }

  // Starts an operation on the I/O thread and waits for it until the deadline or until
  // ctx is done; then the connection is aborted and the operation's end awaited.
  Outcome await(std::function<void(Done)> start, base::SteadyTime deadline,
                const base::ContextPtr& ctx = nullptr) {
    auto st = std::make_shared<OpState>();
    base::Context::Registration reg;
    if (ctx) reg = ctx->onDone([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    asio::post(ioc, [st, start = std::move(start)] {
      start([st](error_code ec) {
        std::lock_guard lk(st->mu);
        st->ec = ec;
        st->done = true;
        st->cv.notify_all();
      });
    });
    Outcome out;
    std::unique_lock lk(st->mu);
    const bool forever = unbounded(deadline);
    while (!st->done) {
      if (ctx && ctx->done()) {
        out.cancelled = true;
        break;
      }
      if (forever) {
        st->cv.wait(lk);
      } else if (st->cv.wait_until(lk, deadline) == std::cv_status::timeout && !st->done) {
        out.timedOut = true;
        break;
      }
    }
    if (!st->done) {
      lk.unlock();
      abort();
      lk.lock();
      // Once the socket is closed the operation ends promptly; the bound only guards
      // against a stuck I/O thread.
      st->cv.wait_for(lk, 10s, [&] { return st->done; });
    }
    out.ec = st->ec;
    return out;
  }

  WsError failure(const Outcome& o, std::string_view what) {
    if (o.timedOut) return makeError(WsError::Kind::Timeout, std::string(what) + "i/o timeout");
    if (o.cancelled) return makeError(WsError::Kind::Cancelled, std::string(what) + "operation cancelled");
    if (closedHere) return makeError(WsError::Kind::Closed, "use of closed network connection", 1006);
    return makeError(WsError::Kind::Other, std::string(what) + o.ec.message());
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

std::expected<std::unique_ptr<WebSocket>, WsError> WebSocket::dial(const base::ContextPtr& ctx,
                                                                   std::string_view urlText,
                                                                   const DialOptions& opts) {
  auto parsed = parseURL(urlText);
  if (!parsed) return std::unexpected(makeError(WsError::Kind::Other, "bad url: " + parsed.error()));
  const URL u = *parsed;
  const bool secure = u.scheme == "wss";
  if (!secure && u.scheme != "ws") return std::unexpected(makeError(WsError::Kind::Other, "bad scheme " + u.scheme));
  if (!secure && !opts.allowPlainRemote && !isLoopbackHost(u.host))
    return std::unexpected(makeError(WsError::Kind::Other, "plain ws:// is allowed only to loopback addresses"));

  std::optional<URL> proxy;
  if (opts.proxyMode == ProxyMode::FromEnvironment) {
    auto p = proxyFor(u, ProxyEnv::fromEnvironment());
    if (!p) return std::unexpected(makeError(WsError::Kind::Other, p.error()));
    proxy = *p;
  } else if (opts.proxyMode == ProxyMode::Explicit) {
    auto p = parseURL(opts.proxyURL);
    if (!p || p->scheme != "http")
      return std::unexpected(makeError(WsError::Kind::Other, "proxy: invalid proxy address " + opts.proxyURL));
    proxy = *p;
  }

  auto impl = std::make_unique<Impl>();
  Impl* im = impl.get();
  if (secure) {
    im->sslCtx.emplace(ssl::context::tls_client);
    error_code ec;
    im->sslCtx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                            ec);
    if (!opts.caFile.empty()) im->sslCtx->load_verify_file(opts.caFile, ec);
    else im->sslCtx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(makeError(WsError::Kind::Other, "tls: trust store: " + ec.message()));
    im->sslCtx->set_verify_mode(ssl::verify_peer);
    im->tls = std::make_unique<ws::stream<TextAsBinary<ssl::stream<tcp::socket>>>>(im->ioc, *im->sslCtx);
    im->tls->next_layer().setRelabel(!opts.checkTextUTF8);
  } else {
    im->plain = std::make_unique<ws::stream<TextAsBinary<tcp::socket>>>(im->ioc);
    im->plain->next_layer().setRelabel(!opts.checkTextUTF8);
  }
  im->readLimit = opts.readLimit;
  im->visit([](auto& s) {
    s.auto_fragment(false);
    s.write_buffer_bytes(kWriteBuffer);
  });

  auto deadline = std::chrono::steady_clock::now() + opts.handshakeTimeout;
  if (ctx && ctx->deadline() && *ctx->deadline() < deadline) deadline = *ctx->deadline();

  // Resolve and connect (to the proxy when there is one).
  const URL& first = proxy ? *proxy : u;
  const std::string connectHost = first.host, connectPort = first.portOrDefault();
  auto results = std::make_shared<tcp::resolver::results_type>();
  Outcome o = im->await(
      [im, connectHost, connectPort, results](Done done) {
        im->resolver.async_resolve(connectHost, connectPort,
                                   [results, done](error_code ec, tcp::resolver::results_type r) {
                                     *results = std::move(r);
                                     done(ec);
                                   });
      },
      deadline, ctx);
  if (o.ec || o.timedOut || o.cancelled) return std::unexpected(im->failure(o, "dial: resolve " + connectHost + ": "));
  o = im->await(
      [im, results](Done done) {
        asio::async_connect(im->lowest(), *results, [done](error_code ec, const tcp::endpoint&) { done(ec); });
      },
      deadline, ctx);
  if (o.ec || o.timedOut || o.cancelled)
    return std::unexpected(im->failure(o, "dial " + connectHost + ":" + connectPort + ": "));
  {
    error_code ec;
    im->lowest().set_option(tcp::no_delay(true), ec);
  }

  if (proxy) {
    auto req = std::make_shared<std::string>("CONNECT " + u.hostPort() + (u.port.empty() ? ":" + u.portOrDefault() : "") +
                                             " HTTP/1.1\r\nHost: " + u.hostPort() +
                                             (u.port.empty() ? ":" + u.portOrDefault() : "") + "\r\n");
    if (proxy->hasUserinfo) {
      *req += "Proxy-Authorization: Basic " + base::encodeBase64(proxy->userinfo, base::Base64::Std) + "\r\n";
    }
    *req += "\r\n";
    o = im->await([im, req](Done done) {
      asio::async_write(im->lowest(), asio::buffer(*req), [done, req](error_code ec, std::size_t) { done(ec); });
    }, deadline, ctx);
    if (o.ec || o.timedOut || o.cancelled) return std::unexpected(im->failure(o, "proxy: "));
    auto parser = std::make_shared<http::response_parser<http::empty_body>>();
    parser->skip(true);  // a CONNECT reply has no body
    auto buf = std::make_shared<beast::flat_buffer>();
    o = im->await([im, parser, buf](Done done) {
      http::async_read(im->lowest(), *buf, *parser, [done, parser, buf](error_code ec, std::size_t) { done(ec); });
    }, deadline, ctx);
    if (o.ec || o.timedOut || o.cancelled) return std::unexpected(im->failure(o, "proxy: "));
    const auto& res = parser->get();
    if (res.result_int() != 200) {
      return std::unexpected(makeError(WsError::Kind::Other, "proxy refused CONNECT: " + std::to_string(res.result_int()) +
                                                                 " " + std::string(res.reason())));
    }
  }

  if (secure) {
    SSL* h = im->tls->next_layer().next_layer().native_handle();
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET, u.host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, u.host.c_str(), &a6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), u.host.c_str());
    } else {
      SSL_set_tlsext_host_name(h, u.host.c_str());
      SSL_set1_host(h, u.host.c_str());
    }
    o = im->await([im](Done done) {
      im->tls->next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                         [done](error_code ec) { done(ec); });
    }, deadline, ctx);
    if (o.ec || o.timedOut || o.cancelled) {
      std::string why = o.ec.message();
      long vr = SSL_get_verify_result(h);
      if (!o.timedOut && !o.cancelled && vr != X509_V_OK)
        return std::unexpected(makeError(WsError::Kind::Other, std::string("tls: certificate verify failed: ") +
                                                                   X509_verify_cert_error_string(vr)));
      return std::unexpected(im->failure(o, "tls: "));
    }
  }

  auto headers = opts.headers;
  im->visit([&](auto& s) {
    s.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
  });
  auto res = std::make_shared<ws::response_type>();
  const std::string hostHeader = u.hostPort(), target = u.requestTarget();
  o = im->await([im, res, hostHeader, target](Done done) {
    im->visit([&](auto& s) { s.async_handshake(*res, hostHeader, target, [done](error_code ec) { done(ec); }); });
  }, deadline, ctx);
  if (o.ec || o.timedOut || o.cancelled) {
    if (!o.timedOut && !o.cancelled && o.ec == ws::error::upgrade_declined)
      return std::unexpected(makeError(WsError::Kind::Other, "bad handshake (HTTP " + std::to_string(res->result_int()) + ")"));
    return std::unexpected(im->failure(o, "handshake: "));
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::setReadLimit(std::size_t bytes) { impl_->readLimit = bytes; }

bool WebSocket::isClosed() const { return impl_->closed; }

std::expected<Message, WsError> WebSocket::read(base::SteadyTime deadline) {
  Impl* im = impl_.get();
  std::lock_guard rl(im->readMu);
  if (im->closed) return std::unexpected(makeError(WsError::Kind::Closed, "use of closed network connection", 1006));
  std::unique_lock lk(im->inMu);
  auto ready = [im] { return !im->inbox.empty() || im->inErr; };
  if (!ready()) {
    im->wantMore();
    // No read to wait for: the connection broke since the check above.
    if (!im->inFlight)
      return std::unexpected(makeError(WsError::Kind::Closed, "use of closed network connection", 1006));
  }
  bool timedOut = false;
  if (unbounded(deadline)) im->inCv.wait(lk, ready);
  else timedOut = !im->inCv.wait_until(lk, deadline, ready);
  if (!im->inbox.empty()) {
    Message m = std::move(im->inbox.front());
    im->inbox.pop_front();
    im->inboxBytes -= m.data.size();
    im->wantMore();
    return m;
  }
  WsError err;
  if (timedOut) {
    err = im->failure(Outcome{{}, true, false}, "read: ");
  } else {
    const error_code ec = *im->inErr;
    if (ec == ws::error::closed)
      err = makeError(WsError::Kind::Closed, "close " + std::to_string(im->peerCloseCode), im->peerCloseCode);
    else if (ec == ws::error::message_too_big) err = makeError(WsError::Kind::TooBig, "read limit exceeded");
    else err = im->failure(Outcome{ec, false, false}, "read: ");
  }
  lk.unlock();
  im->abort();
  return std::unexpected(err);
}

std::expected<void, WsError> WebSocket::write(MessageType type, std::string_view data, base::SteadyTime deadline) {
  Impl* im = impl_.get();
  auto wl = im->lockForWrite(deadline, "write");
  if (!wl) return std::unexpected(wl.error());
  if (auto d = im->drained(deadline); !d) return std::unexpected(d.error());
  const bool text = type == MessageType::Text;
  Outcome o = im->await([im, text, data](Done done) {
    im->visit([&](auto& s) {
      s.text(text);
      s.async_write(asio::buffer(data.data(), data.size()), [done](error_code ec, std::size_t) { done(ec); });
    });
  }, deadline);
  if (o.ec || o.timedOut) {
    im->abort();
    return std::unexpected(im->failure(o, "write: "));
  }
  return {};
}

std::expected<void, WsError> WebSocket::send(MessageType type, std::string_view data, base::SteadyTime deadline) {
  Impl* im = impl_.get();
  auto wl = im->lockForWrite(deadline, "write");
  if (!wl) return std::unexpected(wl.error());
  std::unique_lock lk(im->qMu);
  // A full queue waits for room (a message larger than the whole queue waits for an
  // empty one).
  auto room = [&] { return im->qErr || im->q.empty() || im->qBytes + data.size() <= kSendQueueBytes; };
  if (unbounded(deadline)) im->qCv.wait(lk, room);
  else if (!im->qCv.wait_until(lk, deadline, room)) {
    lk.unlock();
    im->failQueue(makeError(WsError::Kind::Timeout, "write: i/o timeout"));
    return std::unexpected(makeError(WsError::Kind::Timeout, "write: i/o timeout"));
  }
  if (im->qErr) return std::unexpected(*im->qErr);
  im->q.push_back(QueuedMsg{type == MessageType::Text, std::string(data), deadline});
  im->qBytes += data.size();
  if (!im->pumping) {
    im->pumping = true;
    asio::post(im->ioc, [im] { im->pump(); });
  }
  return {};
}

std::expected<void, WsError> WebSocket::ping(std::string_view payload, base::SteadyTime deadline) {
  if (payload.size() > 125) return std::unexpected(makeError(WsError::Kind::Other, "ping payload too long"));
  Impl* im = impl_.get();
  auto wl = im->lockForWrite(deadline, "ping");
  if (!wl) return std::unexpected(wl.error());
  if (auto d = im->drained(deadline); !d) return std::unexpected(d.error());
  ws::ping_data pd(payload.begin(), payload.end());
  Outcome o = im->await([im, pd](Done done) {
    im->visit([&](auto& s) { s.async_ping(pd, [done](error_code ec) { done(ec); }); });
  }, deadline);
  if (o.ec || o.timedOut) {
    im->abort();
    return std::unexpected(im->failure(o, "ping: "));
  }
  return {};
}

void WebSocket::closeWithCode(std::uint16_t code) {
  Impl* im = impl_.get();
  // From here on, an operation that fails because of this close reports kind Closed.
  im->closedHere = true;
  if (!im->closed && !im->closeSent.exchange(true)) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    std::unique_lock wl(im->writeMu, std::defer_lock);
    if (wl.try_lock_until(deadline) && !im->closed && im->drained(deadline)) {
      ws::close_reason cr;
      // 1005 ("no status") is never sent as such: it stands for an empty payload.
      cr.code = code == 1005 ? static_cast<std::uint16_t>(ws::close_code::none) : code;
      im->await([im, cr](Done done) {
        im->visit([&](auto& s) { s.async_close(cr, [done](error_code ec) { done(ec); }); });
      }, deadline);
    }
  }
  close();
}

void WebSocket::close() {
  Impl* im = impl_.get();
  im->closedHere = true;
  im->abort();
}

}  // namespace mossgate::net
