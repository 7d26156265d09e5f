// Test support of the owner-wallet authorizer: owner tokens signed with ethers and the
// Ky service's allows, made by the harness's owner_token.js.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "test/support/node_peer.h"

namespace mossgate::deskhost::kyauth::testing {

// The owner's fixed key and the address ethers derives from it.
inline const std::string kOwnerKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
inline const std::string kOwnerWallet = "0x14791697260E4c9A71f18484C9f997B308e59325";
// The seed of the allow key that the tests play the Ky service with.
inline const std::string kAllowSeed(64, 'a');

struct OwnerToken {
  std::string wallet, nonce, signature, json, dot;
};

// One owner_token.js peer; every member fails the test (and returns empty values) when
// the peer does not answer.
class OwnerTokens {
 public:
  static std::unique_ptr<OwnerTokens> start() {
    auto p = testsupport::NodePeer::start("owner_token.js");
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    return std::unique_ptr<OwnerTokens>(new OwnerTokens(std::move(*p)));
  }

  base::Json ask(base::Json req) {
    auto line = peer_->call(base::marshalJSON(req));
    EXPECT_TRUE(line) << line.error();
    if (!line) return base::Json::object();
    auto j = base::parseJSON(*line);
    EXPECT_TRUE(j && j->is_object() && !j->contains("error")) << *line;
    return j && j->is_object() ? *j : base::Json::object();
  }

  // A token of the owner for device (at the current minute unless minute is given);
  // timeout >= 0 adds the dotted form's sixth field.
  OwnerToken token(const std::string& device, std::int64_t minute = -1, std::int64_t timeout = -1) {
    base::Json req{{"op", "token"}, {"key", kOwnerKey}, {"device", device}};
    if (minute >= 0) req["minute"] = minute;
    if (timeout >= 0) req["timeout"] = timeout;
    base::Json r = ask(req);
    return {r.value("wallet", ""), r.value("nonce", ""), r.value("signature", ""), r.value("json", ""),
            r.value("dot", "")};
  }

  // The Ky service's allow over device, nonce, wallet and issued (Base64).
  std::string allow(const std::string& device, const std::string& nonce, const std::string& wallet,
                    std::int64_t issued) {
    return ask({{"op", "allow"}, {"seed", kAllowSeed}, {"device", device}, {"nonce", nonce}, {"wallet", wallet},
                {"issued", issued}})
        .value("sig", "");
  }

  // The allow key (32 bytes).
  base::Bytes allowKey() {
    auto key = base::decodeBase64(keyB64(), base::Base64::Std);
    return key.value_or(base::Bytes{});
  }

  testsupport::NodePeer& peer() { return *peer_; }

 private:
  explicit OwnerTokens(std::unique_ptr<testsupport::NodePeer> p) : peer_(std::move(p)) {}
  std::string keyB64() {
    return ask({{"op", "allow"}, {"seed", kAllowSeed}, {"device", "1"}, {"nonce", "n"}, {"wallet", "w"}, {"issued", 0}})
        .value("key", "");
  }
  std::unique_ptr<testsupport::NodePeer> peer_;
};

}  // namespace mossgate::deskhost::kyauth::testing
