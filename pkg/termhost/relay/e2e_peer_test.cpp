// The host end of the channel against the controller end written in JavaScript
// (test/harness/lib/e2e.js, WebCrypto and node:crypto), run as a real process.
#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/termhost/relay/e2e.h"
#include "pkg/termhost/store/identity.h"
#include "pkg/termticket/crypto.h"
#include "test/support/node_peer.h"

namespace mossgate::termhost {
namespace {

using base::Bytes;
using base::ByteView;
using base::Json;

std::string b64(ByteView b) { return base::encodeBase64(b, base::Base64::Std); }
Bytes unb64(const Json& v) {
  auto out = base::decodeBase64Strict(v.get<std::string>(), base::Base64::Std);
  return out ? *out : Bytes{};
}

class JsController {
 public:
  JsController() {
    auto peer = testsupport::NodePeer::start("e2e_peer.js");
    if (!peer) {
      error_ = peer.error();
      return;
    }
    peer_ = std::move(*peer);
  }
  const std::string& error() const { return error_; }

  Json call(Json req) {
    auto line = peer_->call(base::marshalJSON(req));
    if (!line) {
      ADD_FAILURE() << "peer: " << line.error();
      return Json::object();
    }
    auto reply = base::parseJSON(*line);
    if (!reply) {
      ADD_FAILURE() << "peer reply: " << *line;
      return Json::object();
    }
    return *reply;
  }
  Bytes hello() { return unb64(call({{"op", "hello"}})["hello"]); }
  Json finish(ByteView hostHello, const std::string& device, ByteView hostKey) {
    return call({{"op", "finish"},
                 {"host_hello", b64(hostHello)},
                 {"device_id", device},
                 {"host_key", b64(hostKey)}});
  }
  std::optional<Bytes> seal(ByteView data) {
    Json r = call({{"op", "seal"}, {"data", b64(data)}});
    if (!r.value("ok", false)) return std::nullopt;
    return unb64(r["record"]);
  }
  std::optional<Bytes> open(ByteView record) {
    Json r = call({{"op", "open"}, {"record", b64(record)}});
    if (!r.value("ok", false)) return std::nullopt;
    return unb64(r["data"]);
  }

 private:
  std::unique_ptr<testsupport::NodePeer> peer_;
  std::string error_;
};

#define START_CONTROLLER(js)                  \
  JsController js;                            \
  ASSERT_TRUE(js.error().empty()) << js.error()

struct Connected {
  Identity identity;
  HostHandshake host;
};

// Runs the handshake between the JavaScript controller and the host.
std::optional<Connected> connect(JsController& js, const std::string& device) {
  auto id = GenerateIdentity();
  if (!id) return std::nullopt;
  Bytes hello = js.hello();
  auto hs = RunHostHandshake(&*id, device, hello);
  if (!hs) {
    ADD_FAILURE() << "host handshake: " << hs.error();
    return std::nullopt;
  }
  Json fin = js.finish(hs->hello, device, id->PublicPoint());
  if (!fin.value("ok", false)) {
    ADD_FAILURE() << "controller refused the host hello: " << base::marshalJSON(fin);
    return std::nullopt;
  }
  if (fin["th"].get<std::string>() != base::LowerHex(hs->transcriptHash)) {
    ADD_FAILURE() << "transcript hashes differ";
    return std::nullopt;
  }
  return Connected{std::move(*id), std::move(*hs)};
}

TEST(E2EWithJsController, RecordsFlowBothWays) {
  START_CONTROLLER(js);
  auto c = connect(js, "48213379");
  ASSERT_TRUE(c);
  const std::vector<Bytes> payloads = {base::toBytes("{\"v\":1,\"ticket\":\"t\"}"), Bytes{},
                                       Bytes(kMaxRecordPlaintext, 0x5a), base::toBytes("last")};
  for (const auto& p : payloads) {
    auto rec = js.seal(p);
    ASSERT_TRUE(rec);
    auto opened = c->host.rx.Open(*rec);
    ASSERT_TRUE(opened) << "record of " << p.size() << " bytes";
    EXPECT_EQ(*opened, p);
  }
  for (const auto& p : payloads) {
    auto rec = c->host.tx.Seal(p);
    ASSERT_TRUE(rec);
    auto opened = js.open(*rec);
    ASSERT_TRUE(opened) << "record of " << p.size() << " bytes";
    EXPECT_EQ(*opened, p);
  }
}

TEST(E2EWithJsController, ControllerChecksTheHostSignature) {
  START_CONTROLLER(js);
  auto id = GenerateIdentity();
  auto other = GenerateIdentity();
  ASSERT_TRUE(id && other);
  Bytes hello = js.hello();
  auto hs = RunHostHandshake(&*id, "123456", hello);
  ASSERT_TRUE(hs);
  // A controller whose ticket names another host key refuses this host.
  Json fin = js.finish(hs->hello, "123456", other->PublicPoint());
  EXPECT_FALSE(fin.value("ok", true));
  EXPECT_EQ(fin.value("err", ""), "bad host signature");
  // So does one that believes it talks to another device.
  hello = js.hello();
  hs = RunHostHandshake(&*id, "123456", hello);
  ASSERT_TRUE(hs);
  fin = js.finish(hs->hello, "123457", id->PublicPoint());
  EXPECT_EQ(fin.value("err", ""), "bad host signature");
}

TEST(E2EWithJsController, TamperedReplayedAndReorderedRecordsAreRefused) {
  enum Fault { Tamper, Replay, Reorder, TruncateTag };
  for (Fault fault : {Tamper, Replay, Reorder, TruncateTag}) {
    START_CONTROLLER(js);
    auto c = connect(js, "123456");
    ASSERT_TRUE(c);
    Bytes r0 = *js.seal(base::toBytes("zero"));
    Bytes r1 = *js.seal(base::toBytes("one"));
    Bytes r2 = *js.seal(base::toBytes("two"));
    switch (fault) {
      case Tamper: {
        ASSERT_TRUE(c->host.rx.Open(r0));
        Bytes bad = r1;
        bad[1] ^= 0x01;
        EXPECT_FALSE(c->host.rx.Open(bad));
        break;
      }
      case Replay:
        ASSERT_TRUE(c->host.rx.Open(r0));
        EXPECT_FALSE(c->host.rx.Open(r0));
        break;
      case Reorder:
        EXPECT_FALSE(c->host.rx.Open(r1));
        break;
      case TruncateTag:
        EXPECT_FALSE(c->host.rx.Open(ByteView(r0).first(r0.size() - 1)));
        break;
    }
    // After any refusal the channel is over: genuine records no longer open.
    EXPECT_TRUE(c->host.rx.failed());
    EXPECT_FALSE(c->host.rx.Open(r1));
    EXPECT_FALSE(c->host.rx.Open(r2));
  }
}

TEST(E2EWithJsController, RecordBytesMatchForTheSameKeyAndCounter) {
  START_CONTROLLER(js);
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  Bytes data = base::toBytes("same bytes on both sides");
  for (std::uint8_t dir : {kDirClientToHost, kDirHostToClient}) {
    auto ours = NewRecordCipher(key, dir);
    ASSERT_TRUE(ours);
    for (int seq = 0; seq < 3; ++seq) {
      auto mine = ours->Seal(data);
      ASSERT_TRUE(mine);
      Json r = js.call({{"op", "record"}, {"key", b64(key)}, {"dir", dir}, {"seq", seq},
                        {"data", b64(data)}});
      ASSERT_TRUE(r.value("ok", false));
      EXPECT_EQ(unb64(r["record"]), *mine) << "dir " << int(dir) << " seq " << seq;
    }
  }
  // The first record of a fresh cipher is the one with counter 0, and only that one.
  auto fresh = NewRecordCipher(key, kDirClientToHost);
  Json second = js.call({{"op", "record"}, {"key", b64(key)}, {"dir", 1}, {"seq", 1},
                         {"data", b64(data)}});
  EXPECT_FALSE(fresh->Open(unb64(second["record"])));
}

TEST(E2EWithJsController, TranscriptKeysAndAuthTextAgree) {
  START_CONTROLLER(js);
  Bytes p1(65), p2(65), p3(65), ch(32), secret(32);
  for (int i = 0; i < 65; ++i) {
    p1[i] = static_cast<std::uint8_t>(i);
    p2[i] = static_cast<std::uint8_t>(2 * i);
    p3[i] = static_cast<std::uint8_t>(3 * i);
  }
  for (int i = 0; i < 32; ++i) {
    ch[i] = static_cast<std::uint8_t>(255 - i);
    secret[i] = static_cast<std::uint8_t>(7 * i);
  }
  for (const std::string& device : {std::string("1"), std::string("48213379"), std::string(64, '9')}) {
    auto th = TranscriptHash(device, p1, p2, p3, ch);
    ASSERT_TRUE(th);
    Json r = js.call({{"op", "transcript"}, {"device_id", device}, {"host_point", b64(p1)},
                      {"client_point", b64(p2)}, {"host_ephemeral", b64(p3)},
                      {"challenge", b64(ch)}});
    EXPECT_EQ(r.value("th", ""), base::LowerHex(*th)) << device;

    auto keys = DeriveKeys(secret, *th);
    ASSERT_TRUE(keys);
    Json k = js.call({{"op", "derive"}, {"secret", b64(secret)}, {"th", b64(*th)}});
    EXPECT_EQ(k.value("c2h", ""), base::LowerHex(keys->clientToHost));
    EXPECT_EQ(k.value("h2c", ""), base::LowerHex(keys->hostToClient));

    for (std::int64_t minute : {std::int64_t{29433600}, std::int64_t{-1}, std::int64_t{0}}) {
      Json a = js.call({{"op", "auth_message"}, {"device_id", device}, {"minute", minute},
                        {"th", b64(*th)}});
      EXPECT_EQ(a.value("text", ""), AuthMessage(device, minute, *th));
    }
  }
  Json r = js.call({{"op", "transcript"}, {"device_id", std::string(65, '9')},
                    {"host_point", b64(p1)}, {"client_point", b64(p2)},
                    {"host_ephemeral", b64(p3)}, {"challenge", b64(ch)}});
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_FALSE(TranscriptHash(std::string(65, '9'), p1, p2, p3, ch));
}

}  // namespace
}  // namespace mossgate::termhost
