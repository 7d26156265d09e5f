// Tests only: the phone's side of signed decisions (test/harness/attn_decisions.js) as a
// peer that answers one JSON request per call. One peer per test program, started by
// the first test that asks for it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/bytes.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "test/support/node_peer.h"

namespace mossgate::attnact::testing {

// The bytes of the peer's hexadecimal text; text that is not hex fails the test.
inline base::Bytes fromHex(const std::string& hex) {
  auto b = base::decodeHex(hex);
  if (!b) {
    ADD_FAILURE() << "not hex: " << hex;
    return {};
  }
  return std::move(*b);
}

// Sends one request and returns the reply; a failed call or an error reply fails the
// test and returns an empty object.
inline base::Json phone(const base::Json& req) {
  static std::unique_ptr<testsupport::NodePeer> peer;
  if (!peer) {
    auto p = testsupport::NodePeer::start("attn_decisions.js");
    if (!p) {
      ADD_FAILURE() << p.error();
      return base::Json::object();
    }
    peer = std::move(*p);
  }
  auto out = peer->call(base::marshalJSON(req));
  if (!out) {
    ADD_FAILURE() << out.error();
    return base::Json::object();
  }
  auto j = base::parseJSON(*out);
  if (!j || !j->is_object() || j->contains("error")) {
    ADD_FAILURE() << "phone: " << *out << " for " << base::marshalJSON(req);
    return base::Json::object();
  }
  return *j;
}

}  // namespace mossgate::attnact::testing
