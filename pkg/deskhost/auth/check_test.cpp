#include "pkg/deskhost/auth/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace mossgate::deskhost::auth {
namespace {

using namespace std::chrono_literals;

const std::string kWallet = "0x" + std::string(40, 'a');
const std::string kToken = "evm.owner." + kWallet + ".mossgate-p2p-auth:v2:12345678:29000000:abcdefgh.0x" +
                           std::string(130, 'c');
const std::string kCode = "Abcd1234";

using AuthorizeFn = std::function<Decision(const base::ContextPtr&, const Request&)>;

class Fake : public DeskAuthorizer {
 public:
  explicit Fake(AuthorizeFn fn) : fn_(std::move(fn)) {}
  Decision Authorize(const base::ContextPtr& ctx, const Request& req) override { return fn_(ctx, req); }

 private:
  AuthorizeFn fn_;
};

// A fake that is also a code gate and a time-out policy.
class FakeGated final : public Fake, public CodeGate, public TimeoutPolicy {
 public:
  FakeGated(AuthorizeFn fn, std::function<bool()> on, std::function<std::chrono::nanoseconds()> timeout)
      : Fake(std::move(fn)), on_(std::move(on)), timeout_(std::move(timeout)) {}
  bool CodeModeOn() override { return on_(); }
  std::chrono::nanoseconds TimeoutFor(const Claims&) override { return timeout_(); }

 private:
  std::function<bool()> on_;
  std::function<std::chrono::nanoseconds()> timeout_;
};

Decision allow(std::string kind = "", std::string wallet = "") {
  Decision d;
  d.Allow = true;
  d.ErrCode = 9;
  d.Reason = "ok";
  d.Kind = std::move(kind);
  d.Wallet = std::move(wallet);
  return d;
}

std::shared_ptr<DeskAuthorizer> answering(Decision d) {
  return std::make_shared<Fake>([d](const base::ContextPtr&, const Request&) { return d; });
}
std::shared_ptr<DeskAuthorizer> codeAnswering(Decision d) {
  return std::make_shared<FakeGated>([d](const base::ContextPtr&, const Request&) { return d; }, [] { return true; },
                                     [] { return 0s; });
}

base::ContextPtr bg() { return base::Context::background(); }

TEST(Check, RefusalsBeforeTheAuthorizer) {
  auto r = Check(bg(), answering(allow()), "", Request{});
  EXPECT_EQ(r.Claims, Claims{});
  EXPECT_EQ(r.Decision, Refusal("token_empty"));
  // Without a code gate code mode is off.
  EXPECT_EQ(Check(bg(), answering(allow("code")), kCode, Request{}).Decision.Reason, "password_only");
  // A code gate that throws counts as off.
  auto throwing = std::make_shared<FakeGated>([](const base::ContextPtr&, const Request&) { return allow("code"); },
                                              []() -> bool { throw std::runtime_error("gate"); }, [] { return 0s; });
  EXPECT_EQ(Check(bg(), throwing, kCode, Request{}).Decision.Reason, "password_only");

  r = Check(bg(), nullptr, kToken, Request{});
  EXPECT_EQ(r.Claims.Form, "dot");
  EXPECT_EQ(r.Decision, Refusal("no_authorizer"));
  EXPECT_EQ(Check(bg(), std::make_shared<FailClosed>(), kToken, Request{}).Decision, Refusal("no_authorizer"));
}

TEST(Check, TheAuthorizerSeesTheRequestWithTheParsedClaims) {
  Request seen;
  auto a = std::make_shared<Fake>([&](const base::ContextPtr&, const Request& req) {
    seen = req;
    return allow();
  });
  Request req;
  req.Claims.Code = "not these";
  req.ClientOS = 3;
  req.ControllerID = "peer";
  req.DeviceID = "12345678";
  req.StreamID = "s";
  req.ControllerIP = "192.0.2.1";
  req.SessionID = 77;
  auto r = Check(bg(), a, kToken, req);
  EXPECT_TRUE(r.Decision.Allow);
  EXPECT_EQ(seen.Claims, r.Claims);
  EXPECT_EQ(seen.Claims.Wallet, kWallet);
  EXPECT_EQ(seen.ClientOS, 3u);
  EXPECT_EQ(seen.ControllerID, "peer");
  EXPECT_EQ(seen.DeviceID, "12345678");
  EXPECT_EQ(seen.StreamID, "s");
  EXPECT_EQ(seen.ControllerIP, "192.0.2.1");
  EXPECT_EQ(seen.SessionID, 77u);
}

TEST(Check, TimeLimits) {
  struct Case {
    std::chrono::seconds asked, want;
  };
  for (const Case& c : {Case{42s, 42s}, Case{60s, 45s}, Case{5s, 10s}}) {
    std::chrono::nanoseconds left{};
    auto a = std::make_shared<FakeGated>(
        [&](const base::ContextPtr& ctx, const Request&) {
          left = ctx->deadline().value() - std::chrono::steady_clock::now();
          return allow();
        },
        [] { return false; }, [&] { return std::chrono::nanoseconds(c.asked); });
    ASSERT_TRUE(Check(bg(), a, kToken, Request{}).Decision.Allow);
    EXPECT_LE(left, c.want) << c.asked.count();
    EXPECT_GT(left, c.want - 2s) << c.asked.count();
  }
  // A policy that throws leaves 10 s; without one it is 10 s too.
  std::chrono::nanoseconds left{};
  auto throwing = std::make_shared<FakeGated>(
      [&](const base::ContextPtr& ctx, const Request&) {
        left = ctx->deadline().value() - std::chrono::steady_clock::now();
        return allow();
      },
      [] { return false; }, []() -> std::chrono::nanoseconds { throw std::runtime_error("policy"); });
  ASSERT_TRUE(Check(bg(), throwing, kToken, Request{}).Decision.Allow);
  EXPECT_GT(left, 8s);
  EXPECT_LE(left, 10s);
}

TEST(Check, ALateAllowIsATimeOutAndTheAuthorizerIsToldToGiveUp) {
  std::atomic<bool> sawDone{false};
  auto a = std::make_shared<Fake>([&](const base::ContextPtr& ctx, const Request&) {
    ctx->waitFor(30s);
    sawDone = ctx->done();
    return allow();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Check(base::Context::withTimeout(bg(), 200ms), a, kToken, Request{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.Claims.Form, "dot");
  EXPECT_EQ(r.Decision, Refusal("authorizer_timeout"));
  // The caller cancelling ends the wait the same way.
  auto caller = base::Context::withCancel(bg());
  caller->cancel();
  auto blocked = std::make_shared<Fake>([](const base::ContextPtr& ctx, const Request&) {
    ctx->waitFor(30s);
    return allow();
  });
  EXPECT_EQ(Check(caller, blocked, kToken, Request{}).Decision, Refusal("authorizer_timeout"));
  for (int i = 0; i < 500 && !sawDone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sawDone);
}

TEST(Check, APanicIsARefusal) {
  auto a = std::make_shared<Fake>([](const base::ContextPtr&, const Request&) -> Decision { throw std::logic_error("boom"); });
  EXPECT_EQ(Check(bg(), a, kToken, Request{}).Decision, Refusal("authorizer_panic"));
}

TEST(Check, DecisionsAreHeldToTheirToken) {
  Decision denied;
  denied.ErrCode = 7;
  denied.Retry = true;
  denied.RetryFree = true;
  Decision passThrough;
  passThrough.ErrCode = 1015;
  passThrough.Reason = "ky:over_quota";

  struct Case {
    std::string name, token;
    Decision answer, want;
  };
  Decision deniedWant = denied;
  deniedWant.ErrCode = 1;
  deniedWant.Reason = "authorizer_denied";
  Decision codeOK = allow("code");
  codeOK.ErrCode = 0;
  Decision ownerFilled = allow("", "");
  ownerFilled.ErrCode = 0;
  ownerFilled.Kind = "owner";
  ownerFilled.Wallet = kWallet;
  const std::string upper = "0x" + std::string(40, 'A');
  Decision ownerCase = allow("owner", upper);
  ownerCase.ErrCode = 0;
  const Case cases[] = {
      {"refusal without reason", kToken, denied, deniedWant},
      {"1015 passes", kToken, passThrough, passThrough},
      {"code allowed", kCode, allow("code"), codeOK},
      {"code allowed as owner", kCode, allow("owner"), Refusal("authorizer_code_mismatch")},
      {"code allowed without kind", kCode, allow(""), Refusal("authorizer_code_mismatch")},
      {"code allowed with a wallet", kCode, allow("code", kWallet), Refusal("authorizer_code_mismatch")},
      {"owner allowed as code", kToken, allow("code"), Refusal("authorizer_code_mismatch")},
      {"owner allowed, wallet filled", kToken, allow(), ownerFilled},
      {"owner allowed, wallet in other case", kToken, allow("", upper), ownerCase},
      {"owner allowed for another wallet", kToken, allow("", "0x" + std::string(40, 'b')),
       Refusal("authorizer_wallet_mismatch")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(bg(), codeAnswering(c.answer), c.token, Request{}).Decision, c.want) << c.name;
  }
}

}  // namespace
}  // namespace mossgate::deskhost::auth
