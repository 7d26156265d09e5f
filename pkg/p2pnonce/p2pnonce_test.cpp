#include "pkg/p2pnonce/p2pnonce.h"

#include <gtest/gtest.h>

namespace mossgate::p2pnonce {
namespace {

TEST(PeerNonce, ParseTable) {
  struct Case {
    std::string nonce;
    bool ok;
  } cases[] = {
      {"mossgate-p2p-auth:v2:123456:29000000:abcDEF12", true},
      {"mossgate-p2p-auth:v2:host_A-1:1:" + std::string(64, 'z'), true},
      {"mossgate-p2p-auth:v2:" + std::string(64, 'd') + ":999999999999:abcdefgh", true},
      {"mossgate-p2p-auth:v1:123456:29000000:abcDEF12", false},
      {"mossgate-p2p-auth:v2:123456:29000000:abcDEF12:extra", false},  // six fields
      {"mossgate-p2p-auth:v2:123456:29000000", false},
      {"Mossgate-p2p-auth:v2:123456:29000000:abcDEF12", false},
      {"mossgate-p2p-auth:v2::29000000:abcDEF12", false},
      {"mossgate-p2p-auth:v2:" + std::string(65, 'd') + ":1:abcdefgh", false},
      {"mossgate-p2p-auth:v2:dev.1:1:abcdefgh", false},
      {"mossgate-p2p-auth:v2:dev:1234567890123:abcdefgh", false},  // 13 digits
      {"mossgate-p2p-auth:v2:dev:-1:abcdefgh", false},
      {"mossgate-p2p-auth:v2:dev:1:abcdefg", false},  // 7 random characters
      {"mossgate-p2p-auth:v2:dev:1:" + std::string(65, 'r'), false},
      {"mossgate-p2p-auth:v2:dev:1:abcd_efgh", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.nonce).has_value(), c.ok) << c.nonce;

  auto n = Parse("mossgate-p2p-auth:v2:host-1:000042:abcDEF12");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Device, "host-1");
  EXPECT_EQ(n->Minute, 42);
  EXPECT_EQ(n->Random, "abcDEF12");
}

TEST(PeerNonce, CheckWindow) {
  const std::int64_t now = 29000000 * 60 + 59;  // minute 29000000, late in it
  auto nonce = [](std::int64_t minute) {
    return "mossgate-p2p-auth:v2:123456:" + std::to_string(minute) + ":abcDEF12";
  };
  struct Case {
    std::string nonce, device;
    std::int64_t window;
    std::string_view want;
  } cases[] = {
      {nonce(29000000), "123456", 2, ""},
      {nonce(29000000 - 2), "123456", 2, ""},  // exactly the window old
      {nonce(29000000 - 3), "123456", 2, kNonceStale},
      {nonce(29000000 + 2), "123456", 2, ""},
      {nonce(29000000 + 3), "123456", 2, kNonceStale},
      {nonce(29000000 - 1), "123456", 0, ""},  // window below 1 counts as 1
      {nonce(29000000 - 2), "123456", -5, kNonceStale},
      {nonce(29000000), "654321", 2, kNonceWrongDevice},
      {nonce(29000000), "", 2, kNonceWrongDevice},
      {"mossgate-p2p-auth:v1:123456:29000000:abcDEF12", "123456", 2, kNonceMalformed},
      {"", "", 2, kNonceMalformed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckWindow(c.nonce, c.device, now, c.window), c.want) << c.nonce << " w=" << c.window;
}

}  // namespace
}  // namespace mossgate::p2pnonce
