// Test helpers of the baseline keeper: the owner's test wallet and its signature of a
// sign text, made by the phone's builder in the Node harness.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/attnbase/baseline.h"
#include "pkg/base/json.h"
#include "test/support/node_peer.h"

namespace mossgate::attnbase::testing {

// A well-known test key and its address.
inline constexpr const char* kOwnerKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr const char* kOwnerWallet = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
inline constexpr const char* kOtherKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
inline constexpr const char* kDeviceID = "123456";

// The owner's signature (or another key's) over the sign text of a change; empty on
// failure (the test then fails on the keeper's answer).
inline std::string signChange(const std::string& key, const std::string& user, const std::string& nonce,
                              std::int64_t time, const AttnSecSettings& next, const AttnSecSettings& stored,
                              const std::string& device = kDeviceID) {
  base::Json req = {{"key", key},           {"device", device},
                    {"user", user},         {"nonce", nonce},
                    {"time", time},         {"next", attnSecToJSON(next)},
                    {"base", attnSecToJSON(stored)}};
  auto out = testsupport::runNode("base_sign.js", {base::marshalJSON(req)});
  if (!out) return {};
  auto j = base::parseJSON(*out);
  if (!j || !j->contains("sig")) return {};
  return (*j)["sig"].get<std::string>();
}

}  // namespace mossgate::attnbase::testing
