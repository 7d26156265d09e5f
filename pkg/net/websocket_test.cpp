#include "pkg/net/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/base/base64.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Harness;
using testsupport::HarnessOptions;

base::SteadyTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

HarnessOptions echoOnly(const std::string& cert = "", const std::string& key = "") {
  HarnessOptions o;
  o.fakes = {"echo"};
  o.tlsCert = cert;
  o.tlsKey = key;
  return o;
}

DialOptions direct() {
  DialOptions o;
  o.proxyMode = ProxyMode::Direct;
  o.handshakeTimeout = 5s;
  return o;
}

// One plain and one TLS echo peer for the whole suite.
class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    auto ca = testsupport::makeTestCA(dir_->path());
    ASSERT_TRUE(ca) << ca.error();
    ca_ = new testsupport::TestCA(*ca);
    auto plain = Harness::start(echoOnly());
    ASSERT_TRUE(plain) << plain.error();
    plain_ = plain->release();
    auto tls = Harness::start(echoOnly(ca->serverCert, ca->serverKey));
    ASSERT_TRUE(tls) << tls.error();
    tls_ = tls->release();
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete ca_;
    delete dir_;
  }

  static std::unique_ptr<WebSocket> dialOK(const std::string& url, const DialOptions& o = direct()) {
    auto ws = WebSocket::dial(base::Context::background(), url, o);
    EXPECT_TRUE(ws) << url << ": " << (ws ? "" : ws.error().text);
    return ws ? std::move(*ws) : nullptr;
  }
  static std::string echoURL(const std::string& tag = "") {
    return plain_->url("echo") + "/echo" + (tag.empty() ? "" : "?tag=" + tag);
  }
  static std::string tlsURL(const std::string& host = "127.0.0.1") {
    return "wss://" + host + ":" + std::to_string(tls_->port("echo")) + "/echo";
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::TestCA* ca_ = nullptr;
  static inline Harness* plain_ = nullptr;
  static inline Harness* tls_ = nullptr;
};

TEST_F(WebSocketTest, EchoesTextAndBinaryMessages) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  std::string binary("\x00\x01\xff\xfe", 4);
  ASSERT_TRUE(ws->writeText("hello", in(5s)));
  ASSERT_TRUE(ws->write(MessageType::Binary, binary, in(5s)));
  auto a = ws->read(in(5s));
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->type, MessageType::Text);
  EXPECT_EQ(a->data, "hello");
  auto b = ws->read(in(5s));
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->type, MessageType::Binary);
  EXPECT_EQ(b->data, binary);
}

TEST_F(WebSocketTest, SendsOnlyTheGivenHeaders) {
  auto bare = dialOK(echoURL());
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->writeText("cmd:headers", in(5s)));
  auto h = bare->read(in(5s));
  ASSERT_TRUE(h);
  auto headers = base::parseJSON(h->data);
  ASSERT_TRUE(headers);
  EXPECT_FALSE(headers->contains("user-agent")) << h->data;

  DialOptions o = direct();
  o.headers = {{"User-Agent", "mossgate-host/0.3.45"}};
  auto ua = dialOK(echoURL(), o);
  ASSERT_TRUE(ua);
  ASSERT_TRUE(ua->writeText("cmd:headers", in(5s)));
  auto h2 = ua->read(in(5s));
  ASSERT_TRUE(h2);
  EXPECT_EQ((*base::parseJSON(h2->data))["user-agent"], "mossgate-host/0.3.45");
}

TEST_F(WebSocketTest, ReadLimitAllowsExactSizeAndClosesOnMore) {
  auto ws = dialOK(echoURL("limit"));
  ASSERT_TRUE(ws);
  ws->setReadLimit(1000);
  ASSERT_TRUE(ws->writeText("cmd:big:1000", in(5s)));
  auto ok = ws->read(in(5s));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->data.size(), 1000u);

  const auto since = plain_->mark();
  ASSERT_TRUE(ws->writeText("cmd:big:1001", in(5s)));
  auto big = ws->read(in(5s));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, WsError::Kind::TooBig) << big.error().text;
  EXPECT_TRUE(ws->isClosed());
  // The peer is told why: close code 1009 (message too big).
  auto closed = plain_->waitEvent("echo.close", base::Json{{"path", "/echo?tag=limit"}}, 5s, since);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ((*closed)["code"], 1009);
  // The link stays closed.
  EXPECT_FALSE(ws->writeText("after", in(1s)));
  EXPECT_FALSE(ws->read(in(1s)));
}

TEST_F(WebSocketTest, PeerSeesTheCloseCodeSent) {
  struct Case { std::uint16_t code; int seen; };
  for (auto c : {Case{4403, 4403}, Case{1000, 1000}, Case{1005, 1005}}) {
    const std::string tag = "close" + std::to_string(c.code);
    auto ws = dialOK(echoURL(tag));
    ASSERT_TRUE(ws);
    const auto since = plain_->mark();
    ws->closeWithCode(c.code);
    EXPECT_TRUE(ws->isClosed());
    auto closed = plain_->waitEvent("echo.close", base::Json{{"path", "/echo?tag=" + tag}}, 5s, since);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ((*closed)["code"], c.seen) << c.code;
    EXPECT_EQ((*closed)["reason"], "");
  }
}

TEST_F(WebSocketTest, PeerCloseEndsTheReadWithItsCode) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeText("cmd:close:4001", in(5s)));
  auto r = ws->read(in(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WsError::Kind::Closed);
  EXPECT_EQ(r.error().closeCode, 4001);

  auto dropped = dialOK(echoURL());
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->writeText("cmd:drop", in(5s)));
  auto d = dropped->read(in(5s));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().kind, WsError::Kind::Timeout) << d.error().text;
}

// Messages that arrived before the peer's close are all read, in order, before the read
// that reports the close; with more waiting than the reader has taken (over a megabyte)
// nothing is lost or reordered.
TEST_F(WebSocketTest, MessagesWaitingBeforeTheCloseAreReadInOrderFirst) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  const std::string chunk(4096, 'x');
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE(ws->send(MessageType::Binary, std::to_string(i) + ":" + chunk, in(5s)));
  ASSERT_TRUE(ws->writeText("cmd:close:4002", in(5s)));
  std::this_thread::sleep_for(300ms);  // everything is on its way or here
  for (int i = 0; i < kMessages; ++i) {
    auto m = ws->read(in(5s));
    ASSERT_TRUE(m) << i << ": " << m.error().text;
    ASSERT_EQ(m->data, std::to_string(i) + ":" + chunk) << i;
  }
  auto end = ws->read(in(5s));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, WsError::Kind::Closed) << end.error().text;
  EXPECT_EQ(end.error().closeCode, 4002);
  EXPECT_TRUE(ws->isClosed());
}

TEST_F(WebSocketTest, CloseFromAnotherThreadUnblocksTheReader) {
  for (bool withCode : {false, true}) {
    auto ws = dialOK(echoURL());
    ASSERT_TRUE(ws);
    std::atomic<bool> returned{false};
    std::expected<Message, WsError> result;
    std::thread reader([&] {
      result = ws->read(kNoDeadline);
      returned = true;
    });
    // A write from this thread passes while the reader is blocked.
    ASSERT_TRUE(ws->writeText("ping-through", in(5s)));
    std::this_thread::sleep_for(200ms);
    // The echo arrived on the reader; read again so that it blocks.
    reader.join();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->data, "ping-through");
    returned = false;
    std::thread reader2([&] {
      result = ws->read(kNoDeadline);
      returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned);
    if (withCode) ws->closeWithCode(4403);
    else ws->close();
    reader2.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, WsError::Kind::Closed) << result.error().text;
  }
}

TEST_F(WebSocketTest, ReadDeadlineBreaksTheConnection) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  auto r = ws->read(in(200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WsError::Kind::Timeout);
  EXPECT_TRUE(ws->isClosed());
}

TEST_F(WebSocketTest, WriteDeadlineWhenThePeerStopsReading) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeText("cmd:stall", in(5s)));
  std::this_thread::sleep_for(100ms);
  const std::string chunk(4 << 20, 'z');
  std::expected<void, WsError> w;
  for (int i = 0; i < 64 && (w = ws->write(MessageType::Binary, chunk, in(500ms))); ++i) {
  }
  ASSERT_FALSE(w) << "the peer kept reading";
  EXPECT_EQ(w.error().kind, WsError::Kind::Timeout) << w.error().text;
  EXPECT_TRUE(ws->isClosed());
}

TEST_F(WebSocketTest, QueuedSendsArriveInOrderBetweenWrites) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  // Sizes around the write buffer and the queue bound, and a text message among them.
  const std::vector<std::size_t> sizes = {1, 4095, 4096, 65536 + 40, 300000, 2 << 20, 7, 73728};
  ASSERT_TRUE(ws->writeText("first", in(5s)));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string m(sizes[i], static_cast<char>('a' + i));
    ASSERT_TRUE(ws->send(MessageType::Binary, m, in(5s)));
  }
  ASSERT_TRUE(ws->send(MessageType::Text, "queued text", in(5s)));
  ASSERT_TRUE(ws->writeText("last", in(5s)));  // waits for the queue, then goes after it
  auto first = ws->read(in(5s));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->data, "first");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto m = ws->read(in(10s));
    ASSERT_TRUE(m) << i << ": " << m.error().text;
    EXPECT_EQ(m->type, MessageType::Binary);
    EXPECT_EQ(m->data, std::string(sizes[i], static_cast<char>('a' + i))) << i;
  }
  auto text = ws->read(in(5s));
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text->type, MessageType::Text);
  EXPECT_EQ(text->data, "queued text");
  auto last = ws->read(in(5s));
  ASSERT_TRUE(last) << last.error().text;
  EXPECT_EQ(last->data, "last");
}

TEST_F(WebSocketTest, QueuedSendDeadlineWhenThePeerStopsReading) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeText("cmd:stall", in(5s)));
  std::this_thread::sleep_for(100ms);
  const std::string chunk(256 << 10, 'z');
  std::expected<void, WsError> w;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((w = ws->send(MessageType::Binary, chunk, in(500ms))) && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_FALSE(w) << "the peer kept reading";
  EXPECT_EQ(w.error().kind, WsError::Kind::Timeout) << w.error().text;
  EXPECT_TRUE(ws->isClosed()) << w.error().text;
  // The failure stays: later sends and writes fail too.
  EXPECT_FALSE(ws->send(MessageType::Binary, "x", in(1s)));
  EXPECT_FALSE(ws->write(MessageType::Binary, "x", in(1s)));
}

TEST_F(WebSocketTest, QueuedSendAfterCloseFails) {
  auto ws = dialOK(echoURL());
  ASSERT_TRUE(ws);
  ws->close();
  auto w = ws->send(MessageType::Binary, "x", in(1s));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WsError::Kind::Closed);
}

TEST_F(WebSocketTest, PingsBothWays) {
  auto ws = dialOK(echoURL("ping"));
  ASSERT_TRUE(ws);
  auto since = plain_->mark();
  ASSERT_TRUE(ws->ping("", in(5s)));
  ASSERT_TRUE(plain_->waitEvent("echo.ping", base::Json{{"path", "/echo?tag=ping"}, {"data", ""}}, 5s, since));
  EXPECT_FALSE(ws->ping(std::string(126, 'p'), in(5s)));

  // A ping from the peer is answered while reading, and the read goes on.
  since = plain_->mark();
  ASSERT_TRUE(ws->writeText("cmd:ping", in(5s)));
  ASSERT_TRUE(ws->writeText("after-ping", in(5s)));
  auto m = ws->read(in(5s));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->data, "after-ping");
  EXPECT_TRUE(plain_->waitEvent("echo.pong", base::Json{{"path", "/echo?tag=ping"}}, 5s, since));
}

TEST_F(WebSocketTest, DialFailures) {
  // Refused before any network traffic: plain ws to a host that is not loopback.
  auto remote = WebSocket::dial(base::Context::background(), "ws://example.com/x", direct());
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().text.find("loopback"), std::string::npos) << remote.error().text;
  for (const char* bad : {"http://127.0.0.1/", "not a url", "ws://"}) {
    EXPECT_FALSE(WebSocket::dial(base::Context::background(), bad, direct())) << bad;
  }

  // Nobody listening.
  const int closedPort = testsupport::freeLoopbackPort();
  auto refused = WebSocket::dial(base::Context::background(), "ws://127.0.0.1:" + std::to_string(closedPort), direct());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WsError::Kind::Other);

  // A path the peer does not serve.
  auto notFound = WebSocket::dial(base::Context::background(), plain_->url("echo") + "/nope", direct());
  ASSERT_FALSE(notFound);
  EXPECT_NE(notFound.error().text.find("404"), std::string::npos) << notFound.error().text;
}

// A listener that accepts connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WebSocketTest, DialTimeoutAndCancellation) {
  SilentListener silent;
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";
  DialOptions o = direct();
  o.handshakeTimeout = 300ms;
  auto t = WebSocket::dial(base::Context::background(), url, o);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, WsError::Kind::Timeout) << t.error().text;

  // The context's deadline counts too.
  o.handshakeTimeout = 30s;
  auto ctxDeadline = WebSocket::dial(base::Context::withTimeout(base::Context::background(), 300ms), url, o);
  ASSERT_FALSE(ctxDeadline);
  EXPECT_EQ(ctxDeadline.error().kind, WsError::Kind::Timeout) << ctxDeadline.error().text;

  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto c = WebSocket::dial(ctx, url, o);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, WsError::Kind::Cancelled) << c.error().text;
}

// A WebSocket server written out byte by byte: it accepts one connection, answers the
// opening handshake and sends the given frames in the same write as the handshake
// reply, then collects what the client sends until it closes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string frames) : frames_(std::move(frames)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Everything the client sent after its handshake request, once it closed.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  // One unmasked frame from a server.
  static std::string frame(bool fin, int op, std::string_view payload) {
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | op));
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int k = 7; k >= 0; --k) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * k)) & 0xff);
    }
    return f + std::string(payload);
  }

 private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        ::close(c);
        return;
      }
      req.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = req.substr(0, req.find("\r\n\r\n") + 4);
    received_ = req.substr(head.size());
    std::string key;
    const std::string field = "Sec-WebSocket-Key: ";
    if (auto at = head.find(field); at != std::string::npos)
      key = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    const std::string accept =
        base::encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), base::Base64::Std);
    const std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + frames_;
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    for (;;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string frames_;
  std::string received_;
  std::thread thread_;
};

// The first frame a client sent: its opcode and its unmasked payload.
std::pair<int, std::string> firstClientFrame(const std::string& bytes) {
  if (bytes.size() < 6) return {-1, ""};
  const int op = bytes[0] & 0x0f;
  const std::size_t len = static_cast<unsigned char>(bytes[1]) & 0x7f;  // short frames only
  if (bytes.size() < 6 + len) return {-1, ""};
  std::string payload = bytes.substr(6, len);
  for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ bytes[2 + i % 4]);
  return {op, payload};
}

// Text messages whose bytes are not UTF-8 are delivered as they came when the check is
// off; the frames that follow (fragments with a ping between them, binary, 16- and
// 64-bit lengths) read as usual, and the connection stays. With the check on, the
// first such message fails the connection with close 1007.
TEST_F(WebSocketTest, TextWithoutTheUTF8Check) {
  const std::string bad = "\xff\xfe{\"not\":\"utf-8\"}";
  const std::string mid(200, 'a');
  const std::string large = std::string(70000, 'b') + "\xc3";
  const std::string frames = ScriptedPeer::frame(true, 1, bad) + ScriptedPeer::frame(false, 1, "frag\xc3") +
                             ScriptedPeer::frame(true, 9, "p") + ScriptedPeer::frame(true, 0, "\xa9") +
                             ScriptedPeer::frame(true, 2, std::string("\x00\x01", 2)) +
                             ScriptedPeer::frame(true, 1, mid + "\x80") + ScriptedPeer::frame(true, 1, large) +
                             ScriptedPeer::frame(true, 1, "");
  {
    ScriptedPeer peer(frames);
    DialOptions o = direct();
    o.checkTextUTF8 = false;
    auto ws = dialOK(peer.url(), o);
    ASSERT_TRUE(ws);
    const std::vector<Message> want = {{MessageType::Text, bad},
                                       {MessageType::Text, "frag\xc3\xa9"},
                                       {MessageType::Binary, std::string("\x00\x01", 2)},
                                       {MessageType::Text, mid + "\x80"},
                                       {MessageType::Text, large},
                                       {MessageType::Text, ""}};
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto m = ws->read(in(5s));
      ASSERT_TRUE(m) << i << ": " << m.error().text;
      EXPECT_EQ(m->type, want[i].type) << i;
      EXPECT_EQ(m->data, want[i].data) << i;
    }
    EXPECT_FALSE(ws->isClosed());
    ASSERT_TRUE(ws->writeText("still here", in(5s)));
    ws->closeWithCode(1000);
    const std::string sent = peer.received();
    // The pong answering the ping comes first, then the text, then the close.
    std::size_t pong = sent.find(static_cast<char>(0x8a));
    ASSERT_EQ(pong, 0u) << "first frame sent";
    auto [op, payload] = firstClientFrame(sent.substr(2 + 4 + 1));
    EXPECT_EQ(op, 1);
    EXPECT_EQ(payload, "still here");
  }
  {
    ScriptedPeer peer(frames);
    auto ws = dialOK(peer.url());
    ASSERT_TRUE(ws);
    auto m = ws->read(in(5s));
    ASSERT_FALSE(m) << "the default checks text messages";
    EXPECT_TRUE(ws->isClosed());
    auto [op, payload] = firstClientFrame(peer.received());
    EXPECT_EQ(op, 8);
    EXPECT_EQ(payload.substr(0, 2), std::string("\x03\xef", 2)) << "close 1007";
  }
}

// Without the check, messages keep their types over TLS too.
TEST_F(WebSocketTest, TextWithoutTheUTF8CheckOverTls) {
  DialOptions o = direct();
  o.caFile = ca_->caCert;
  o.checkTextUTF8 = false;
  auto ws = dialOK(tlsURL(), o);
  ASSERT_TRUE(ws);
  const std::string binary("\x00\x01\xff", 3);
  ASSERT_TRUE(ws->writeText("hello", in(5s)));
  ASSERT_TRUE(ws->write(MessageType::Binary, binary, in(5s)));
  ASSERT_TRUE(ws->writeText("cmd:big:70000", in(5s)));
  const std::vector<Message> want = {
      {MessageType::Text, "hello"}, {MessageType::Binary, binary}, {MessageType::Text, std::string(70000, 'x')}};
  for (const auto& w : want) {
    auto m = ws->read(in(5s));
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->type, w.type);
    EXPECT_EQ(m->data, w.data);
  }
}

TEST_F(WebSocketTest, TlsVerifiesTheChainAndTheName) {
  DialOptions o = direct();
  o.caFile = ca_->caCert;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto ws = dialOK(tlsURL(host), o);
    ASSERT_TRUE(ws) << host;
    ASSERT_TRUE(ws->writeText("over tls", in(5s)));
    auto m = ws->read(in(5s));
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->data, "over tls");
    ws->closeWithCode(1000);
  }

  // The system's trust store does not know the test CA.
  {
    testsupport::ScopedEnv noFile("SSL_CERT_FILE", std::nullopt), noDir("SSL_CERT_DIR", std::nullopt);
    auto untrusted = WebSocket::dial(base::Context::background(), tlsURL(), direct());
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;
  }
  // SSL_CERT_FILE names the trusted roots, as for other programs.
  {
    testsupport::ScopedEnv file("SSL_CERT_FILE", ca_->caCert);
    EXPECT_TRUE(dialOK(tlsURL(), direct()));
  }
}

TEST_F(WebSocketTest, TlsRefusesACertificateForAnotherName) {
  testsupport::TempDir d;
  auto other = testsupport::makeTestCA(d.path(), "DNS:other.example");
  ASSERT_TRUE(other) << other.error();
  auto h = Harness::start(echoOnly(other->serverCert, other->serverKey));
  ASSERT_TRUE(h) << h.error();
  DialOptions o = direct();
  o.caFile = other->caCert;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto ws = WebSocket::dial(base::Context::background(),
                              "wss://" + std::string(host) + ":" + std::to_string((*h)->port("echo")) + "/echo", o);
    ASSERT_FALSE(ws) << host;
    EXPECT_NE(ws.error().text.find("certificate"), std::string::npos) << ws.error().text;
  }
}

TEST_F(WebSocketTest, ThroughAConnectProxy) {
  testsupport::TempDir d;
  auto proxy = testsupport::TinyProxy::start(d.path());
  ASSERT_TRUE(proxy) << proxy.error();
  DialOptions o = direct();
  o.proxyMode = ProxyMode::Explicit;
  o.proxyURL = (*proxy)->url();
  o.caFile = ca_->caCert;
  for (const std::string& url : {echoURL(), tlsURL()}) {
    auto ws = dialOK(url, o);
    ASSERT_TRUE(ws) << url;
    ASSERT_TRUE(ws->writeText("via proxy", in(5s)));
    auto m = ws->read(in(5s));
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->data, "via proxy");
    ws->closeWithCode(1000);
  }
  const std::string log = (*proxy)->log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(plain_->port("echo"))), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls_->port("echo"))), std::string::npos) << log;

  // The proxy's refusal is reported (nothing listens behind it).
  auto refused = WebSocket::dial(base::Context::background(),
                                 "ws://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + "/", o);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("proxy"), std::string::npos) << refused.error().text;

  // From the environment: loopback targets never go through the proxy.
  testsupport::ScopedEnv hp("HTTP_PROXY", (*proxy)->url()), sp("HTTPS_PROXY", (*proxy)->url()),
      np("NO_PROXY", std::nullopt), lp("no_proxy", std::nullopt);
  const auto before = (*proxy)->log().size();
  DialOptions env;
  env.caFile = ca_->caCert;
  EXPECT_TRUE(dialOK(echoURL(), env));
  EXPECT_TRUE(dialOK(tlsURL("localhost"), env));
  EXPECT_EQ((*proxy)->log().size(), before);
}

}  // namespace
}  // namespace mossgate::net
