#include "pkg/hostsys/socket.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/base64.h"

namespace mossgate::hostsys {
namespace {

const std::string kAuth = base::encodeBase64(std::string(32, '\x07'), base::Base64::Std);
const std::string kWalletLower = "0x" + std::string(40, 'a');
const std::string kWalletUpper = "0X" + std::string(40, 'A');

std::string withAuth(std::string body) { return "{\"v\":1,\"auth\":\"" + kAuth + "\"," + body + "}"; }

TEST(ExactKeys, Walk) {
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {R"({"v":1,"op":"status"})", true},
      {" \t{}\r\n ", true},
      {R"({"v":1,"op":"status"} x)", false},
      {R"({"v":1,"op":"status"}{})", false},
      {R"({"v":1,"op":"status","Op":"x"})", false},
      {R"({"v":1,"op":"status","op":"status"})", false},
      {R"({"v":1,"\u006fp":"status"})", false},
      {R"({"v":1,"extra":1})", false},
      {R"({"v":1,"settings":[["a",{"b":[1,2]}],"x\"]"]})", true},
      {R"({"v":1,"op":"st)", false},
      {R"({"v":01})", false},
      {R"({"v":1.})", false},
      {R"({"v":-1e+5})", true},
      {R"({"password":"\x"})", false},
      {"{\"op\":\"a\x01\"}", false},
      {"{\"op\":\"\xff\"}", false},
      {R"({"v":1,})", false},
      {R"([1])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exactKeys(c.line), c.ok) << c.line;
  // Values are skipped by depth, as deep as a request line can nest; beyond, refused.
  EXPECT_TRUE(exactKeys("{\"settings\":" + std::string(2000, '[') + std::string(2000, ']') + "}"));
  EXPECT_FALSE(exactKeys("{\"settings\":" + std::string(5000, '[') + std::string(5000, ']') + "}"));
}

TEST(ParseRequest, Refusals) {
  const std::string refused[] = {
      R"({"v":1,"op":"status","Op":"x"})",
      R"({"v":1,"op":"status","v":1})",
      R"({"v":2,"op":"status"})",
      R"({"v":1.0,"op":"status"})",
      R"({"v":"1","op":"status"})",
      R"({"v":1,"op":"status","reset":1})",
      R"({"v":1,"op":"status","auth":"x"})",
      withAuth(R"("op":"status")"),
      R"({"v":1,"op":"status","password":""})",
      R"({"v":1,"op":"status","settings":[]})",
      R"({"v":1,"op":"status","delay":0})",
      R"({"v":1,"op":"status","name":"n"})",
      R"({"v":1,"op":"status","code":"on"})",
      withAuth(R"("op":"power-apply","settings":[])"),
      withAuth(R"("op":"power-apply","settings":["nosleep","nosleep"])"),
      withAuth(R"("op":"power-apply","settings":["nosleep","womp","autorestart","restartfreeze","nosleep"])"),
      withAuth(R"("op":"power-apply","settings":["coffee"])"),
      withAuth(R"("op":"power-apply","settings":[1])"),
      R"({"v":1,"op":"power-apply","settings":["nosleep"]})",
      withAuth(R"("op":"power-undo","settings":["nosleep"])"),
      withAuth(R"("op":"power-undo","settings":[])"),
      withAuth(R"("op":"set-owner")"),
      withAuth(R"("op":"set-owner","code":"off")"),
      withAuth(R"("op":"set-owner","code":"on","account":"1234567890")"),
      withAuth(R"("op":"set-owner","wallet":")" + kWalletLower + R"(","account":"123456789")"),
      withAuth(R"("op":"set-owner","wallet":"0x12")"),
      withAuth(R"("op":"set-owner","code":"on","settings":["nosleep"])"),
      withAuth(R"("op":"set-owner","code":"on","hostname":"a\"b")"),
      withAuth(R"("op":"set-owner","code":"on","hostname":")" + std::string(65, 'h') + "\""),
      R"({"v":1,"op":"set-owner","code":"on","auth":"AAAA"})",
      withAuth(R"("op":"authrestart","user":"ann","password":"pw")"),
      withAuth(R"("op":"authrestart","user":"ann","password":"","delay":0)"),
      withAuth(R"("op":"authrestart","user":"-ann","password":"pw","delay":0)"),
      withAuth(R"("op":"authrestart","user":"ann","password":"pw","delay":1441)"),
      withAuth(R"("op":"authrestart","user":"ann","password":"p\u0000w","delay":0)"),
      withAuth(R"("op":"authrestart","user":"ann","password":"pw","delay":1.5)"),
      withAuth(R"("op":"authrestart","user":"ann","password":"pw","delay":0,"wallet":"x")"),
      withAuth(R"("op":"code-on","wallet":"x")"),
      R"({"v":1,"op":"code-on"})",
      withAuth(R"("op":"reboot")"),
      R"({})",
      std::string(4097, ' '),
  };
  for (const auto& line : refused) {
    auto r = ParseRequest(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error(), "bad_request");
  }
}

TEST(ParseRequest, Accepted) {
  const std::string accepted[] = {
      R"({"v":1,"op":"status"})",
      R"({"v":1,"op":"st\u0061tus"})",  // escapes are refused in keys only
      R"({"op":"enable","v":1,"reset":false,"counts":false,"wallet":"","auth":""})",
      withAuth(R"("op":"code-on")"),
      withAuth(R"("op":"power-apply","settings":["nosleep","autorestart","womp","restartfreeze"])"),
      withAuth(R"("op":"power-undo")"),
      withAuth(R"("op":"authrestart","user":"ann.b","password":"pw","delay":-1)"),
      withAuth(R"("op":"set-owner","code":"on-noprompt","hostname":"Ann’s Mac")"),
      withAuth(R"("op":"seats-list")"),
  };
  for (const auto& line : accepted) EXPECT_TRUE(ParseRequest(line)) << line;
}

TEST(ParseRequest, SetOwnerSeesTheWalletInLowerCase) {
  auto r = ParseRequest(
      withAuth(R"("op":"set-owner","wallet":" )" + kWalletUpper + R"( ","account":"0123456789","reset":true,"hostname":"mac")"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Owner);
  EXPECT_EQ(r->Owner->Wallet, kWalletLower);
  EXPECT_EQ(r->Owner->Account, "0123456789");
  EXPECT_TRUE(r->Owner->Reset);
  EXPECT_EQ(r->Owner->Hostname, "mac");
  EXPECT_EQ(r->Owner->Auth, std::vector<std::uint8_t>(32, 7));
  EXPECT_FALSE(ParseRequest(R"({"v":1,"op":"status"})")->Owner);
}

TEST(ParseRequest, AuthrestartPasswordAndDelay) {
  auto r = ParseRequest(withAuth(R"("op":"authrestart","user":"ann","password":"a\"\ud83d\ude00","delay":0)"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Req.Password);
  const std::string pw(reinterpret_cast<const char*>(r->Req.Password->bytes().data()), r->Req.Password->size());
  EXPECT_EQ(pw, "a\"\xF0\x9F\x98\x80");
  EXPECT_EQ(r->Req.Delay, 0);
}

TEST(ParseRequest, SeatShapes) {
  const std::string w = kWalletLower;
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"("op":"seats-add","os_user":"ann","wallet":")" + w + R"(","name":"Ann","counts":true)", true},
      {R"("op":"seats-add","os_user":"root","wallet":")" + w + "\"", false},
      {R"("op":"seats-add","os_user":"Ann","wallet":")" + w + "\"", false},
      {R"("op":"seats-add","os_user":"ann","wallet":"0X)" + std::string(40, 'A') + "\"", false},
      {R"("op":"seats-add","os_user":"ann")", false},
      {R"("op":"seats-add","os_user":"ann","wallet":")" + w + R"(","name":"a\\b")", false},
      {R"("op":"seats-add","os_user":"ann","wallet":")" + w + R"(","name":")" + std::string(33, 'n') + "\"", false},
      {R"("op":"seats-add","os_user":"ann","wallet":")" + w + R"(","clear":true)", false},
      {R"("op":"seats-list","counts":true)", false},
      {R"("op":"seats-remove","os_user":"_svc.x-1")", true},
      {R"("op":"seats-remove","os_user":"ann","wallet":")" + w + "\"", false},
      {R"("op":"seats-admin","clear":true)", true},
      {R"("op":"seats-admin","clear":true,"wallet":")" + w + "\"", false},
      {R"("op":"seats-admin","wallet":")" + w + "\"", true},
      {R"("op":"seats-admin")", false},
      {R"("op":"seats-upgrade","name":"x")", false},
      {R"("op":"seats-upgrade")", true},
      {R"("op":"seats-nope")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRequest(withAuth(c.body)).has_value(), c.ok) << c.body;
  auto r = ParseRequest(withAuth(R"("op":"seats-add","os_user":"ann","wallet":")" + w + R"(","name":"Ann","counts":true)"));
  ASSERT_TRUE(r);
  const auto s = r->Req.SeatReq();
  EXPECT_EQ(s.Op, "add");
  EXPECT_EQ(s.OSUser, "ann");
  EXPECT_EQ(s.Wallet, w);
  EXPECT_EQ(s.Name, "Ann");
  EXPECT_TRUE(s.Counts);
  EXPECT_TRUE(s.By.empty());
}

TEST(Request, PowerAuthIsStrictAnd32Bytes) {
  Request r;
  r.Auth = kAuth;
  EXPECT_TRUE(r.PowerAuth());
  for (std::string bad : {kAuth.substr(0, kAuth.size() - 1), base::encodeBase64(std::string(31, 'x'), base::Base64::Std),
                          base::encodeBase64(std::string(32, '\xff'), base::Base64::URL),
                          base::encodeBase64(std::string(32, 'x'), base::Base64::RawStd), std::string("")}) {
    r.Auth = bad;
    EXPECT_FALSE(r.PowerAuth()) << bad;
  }
}

TEST(ValidHostname, Cases) {
  EXPECT_TRUE(validHostname(""));
  EXPECT_TRUE(validHostname("Ann’s MacBook"));
  EXPECT_TRUE(validHostname(std::string(64, 'a')));
  EXPECT_FALSE(validHostname(std::string(65, 'a')));
  for (std::string bad : std::initializer_list<std::string>{"a\"", "a\\", "a\x7f", "a\tb", std::string("a\0", 2), "\xc2\x85", "\xff"})
    EXPECT_FALSE(validHostname(bad)) << bad;
}

TEST(AppRequirement, PinsAndText) {
  EXPECT_EQ(AppRequirement("short").error(), "hostsys: bad Team ID pin");
  EXPECT_EQ(AppRequirement("qx7t2km9rp").error(), "hostsys: bad Team ID pin");
  auto r = AppRequirement("QX7T2KM9RP");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("identifier \"cloud.mossgate.mac\" or identifier \"cloud.mossgate.mac.remote\""), std::string::npos)
      << *r;
  EXPECT_NE(r->find("\"QX7T2KM9RP\""), std::string::npos);
  EXPECT_TRUE(r->starts_with("anchor apple generic and ("));
}

}  // namespace
}  // namespace mossgate::hostsys
