#include "pkg/termhost/access/code_term.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/termhost/access/code_term_test_support.h"
#include "pkg/termhost/session/policy.h"

namespace mossgate::termhost {
namespace {

TEST(CodeAuthFields, WhatCountsAsACodeRecord) {
  struct Case {
    const char* record;
    bool ok;
    const char* cpace;
  } cases[] = {
      {R"({"v":1,"minute":5,"ticket":"t","cpace":"Y3A="})", true, "Y3A="},
      {R"({"v":1,"minute":5,"ticket":"t"})", true, ""},
      {R"({"v":1,"minute":5,"ticket":"t","cpace":7})", true, ""},
      {R"({"v":1.0,"minute":5,"ticket":"t","cpace":"x"})", false, ""},
      {R"({"v":"1","minute":5,"ticket":"t","cpace":"x"})", false, ""},
      {R"({"v":2,"minute":5,"ticket":"t","cpace":"x"})", false, ""},
      {R"({"v":1,"minute":"5","ticket":"t","cpace":"x"})", false, ""},
      {R"({"v":1,"minute":5e0,"ticket":"t","cpace":"x"})", false, ""},
      {R"({"v":1,"minute":5,"ticket":3,"cpace":"x"})", false, ""},
      {R"([1,2])", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto f = codeAuthFields(c.record);
    ASSERT_EQ(f.has_value(), c.ok);
    if (f) {
      EXPECT_EQ(f->ticket, "t");
      EXPECT_EQ(f->minute, 5);
      EXPECT_EQ(f->cpace, c.cpace);
    }
  }
}

// The order of the gate object's refusals, first match wins.
TEST(CodeAuthReason, FirstMatchWins) {
  EXPECT_EQ(codeReason(nullptr), "code_off");
  CodeAuth a;
  unsigned euid = 0;
  std::string policy = "opt_in_off";
  a.Euid = [&] { return euid; };
  a.Policy = [&] { return policy; };
  EXPECT_EQ(a.reason(), "code_off");
  auto gate = std::make_shared<codetest::FakeCodeGate>();
  gate->allowed = false;
  a.Gate = gate;
  EXPECT_EQ(a.reason(), "code_root");
  euid = 501;
  EXPECT_EQ(a.reason(), "opt_in_off");
  policy.clear();
  EXPECT_EQ(a.reason(), "code_term_off");
  gate->allowed = true;
  EXPECT_EQ(a.reason(), "");
  // A gate installed at run time is preferred; removing it falls back to Gate.
  auto other = std::make_shared<codetest::FakeCodeGate>();
  other->allowed = false;
  a.SetGate(other);
  EXPECT_EQ(a.reason(), "code_term_off");
  a.SetGate(nullptr);
  EXPECT_EQ(a.reason(), "");
  a.Gate.reset();
  EXPECT_EQ(a.reason(), "code_off");
  EXPECT_FALSE(a.watchOnly());
  std::vector<int> seen;
  a.onLive(3);  // no callback: nothing
  a.SetOnLive([&](int n) { seen.push_back(n); });
  a.onLive(2);
  EXPECT_EQ(seen, std::vector<int>{2});
}

// Without a Ky link only the host policy's code reason counts.
TEST(CodePolicy, HostPolicyWithoutKyLink) {
  HostPolicy p;
  EXPECT_EQ(codePolicy(p, nullptr), "");  // no wallet, opt-in off: only blocks count
  p.SetBlock("seat", true);
  EXPECT_EQ(codePolicy(p, nullptr), "seat");
  p.SetBlock("seat", false);
  p.SetWallet("0x" + std::string(40, 'a'));
  EXPECT_EQ(codePolicy(p, nullptr), "opt_in_off");
}

}  // namespace
}  // namespace mossgate::termhost
