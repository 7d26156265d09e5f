// set-owner over a fake system: each refusal with its word and message and nothing
// changed, the busy cases, the failures after the daemon was stopped (which bring it
// back), success in both modes, and the administrator's prompt text.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "pkg/hostsys/server.h"
#include "pkg/hostsys/server_test_support.h"

namespace mossgate::hostsys {
namespace {

using namespace std::chrono_literals;
using testing::AuthScript;
using testing::FakeSystem;
using testing::kOther;
using testing::kOwner;
using testing::kWallet;
using testing::kWallet2;

SetOwnerRecord request(std::string wallet = kWallet, std::string code = "") {
  SetOwnerRecord r;
  r.Wallet = std::move(wallet);
  r.Code = std::move(code);
  r.Auth = testing::form();
  return r;
}

TEST(SetOwner, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::int64_t peer = kOwner;
    std::function<void(FakeSystem&)> change;
    std::function<void(SetOwnerRecord&)> req;
    std::string err, message;
    std::string logged = "";  // a log line part expected, when not empty
  };
  auto bootstrap = [](FakeSystem& f) { f.mode = "bootstrap"; };
  const std::vector<Case> cases = {
      {"root", 0, nullptr, nullptr, "bad_peer",
       "set-owner comes from the user who will own this Mac's remote control, not root"},
      {"unknown user", 777, nullptr, nullptr, "unknown_user", "the requesting user is not a regular account"},
      {"no GeneratedUID", kOwner, [](FakeSystem& f) { f.accounts[kOwner].GUID.clear(); }, nullptr, "unknown_user",
       "the requesting user is not a regular account"},
      {"not in /Applications", kOwner,
       [&](FakeSystem& f) {
         bootstrap(f);
         f.bundle = "/tmp/Mossgate.app";
       },
       nullptr, "not_in_applications", "move Mossgate to the Applications folder first"},
      {"untrusted bundle", kOwner,
       [&](FakeSystem& f) {
         bootstrap(f);
         f.trustErr = "code signature invalid";
       },
       nullptr, "bundle_untrusted", "Mossgate.app's signature does not check out; reinstall it"},
      {"corrupt floor", kOwner,
       [&](FakeSystem& f) {
         bootstrap(f);
         testsupport::writeText(f.dir / "app_state.json", "[]");
       },
       nullptr, "floor_corrupt", "an administrator must reset Mossgate's version record"},
      {"downgraded", kOwner,
       [&](FakeSystem& f) {
         bootstrap(f);
         f.version = "1.0.0";
         testsupport::writeText(f.dir / "app_state.json", "{\"highest_version\":\"1.0.1\"}\n");
       },
       nullptr, "downgraded", "this Mossgate.app is older than one that ran here before; install the latest version"},
      {"right not installable", kOwner, [](FakeSystem& f) { f.ensureRightErr = "AuthorizationRightSet: OSStatus 5"; },
       nullptr, "unavailable", "the administrator check is not available on this Mac",
       "event=set_owner_refused uid=501 reason=authorization_right_unavailable"},
      {"right not as required", kOwner, [](FakeSystem& f) { f.rightOKFailFrom = 1; }, nullptr, "unavailable",
       "the administrator check is not available on this Mac",
       "event=set_owner_refused uid=501 reason=authorization_right_unavailable"},
      {"code without code hooks", kOwner, nullptr, [](SetOwnerRecord& r) { r.Code = "on"; }, "unavailable",
       "code mode is not available in this build"},
      {"code-only over a wallet owner", kOwner,
       [](FakeSystem& f) {
         f.withCode = true;
         f.setOwner(kOther);
       },
       [](SetOwnerRecord& r) {
         r.Wallet.clear();
         r.Code = "on";
       },
       "owner_has_wallet", "remote control on this Mac belongs to a wallet; keep it, or an administrator resets it"},
      {"account without the hook", kOwner, nullptr, [](SetOwnerRecord& r) { r.Account = "1234567890"; },
       "unavailable", "account check is not available in this build"},
      {"account lookup error", kOwner,
       [](FakeSystem& f) {
         f.accountHook = true;
         f.accountWallet = std::unexpected(std::string("Get \"https://x\": dial tcp: timeout"));
       },
       [](SetOwnerRecord& r) { r.Account = "1234567890"; }, "account_lookup_failed",
       "could not check the Mossgate account; check the network and try again",
       "event=set_owner_refused uid=501 reason=account_lookup err=\"Get \\\"https://x\\\": dial tcp: timeout\""},
      {"account of another wallet", kOwner,
       [](FakeSystem& f) {
         f.accountHook = true;
         f.accountWallet = std::string(kWallet2);
       },
       [](SetOwnerRecord& r) { r.Account = "1234567890"; }, "wrong_account",
       "that Mossgate account does not own the logged-in wallet; log in again",
       "event=set_owner_refused uid=501 reason=account_wallet_mismatch"},
      {"dialog timed out", kOwner, [](FakeSystem& f) { f.auth = AuthScript::TimedOut; }, nullptr, "timeout",
       "no administrator answered in time", "event=set_owner_refused uid=501 err=\"timed out after 5m0s\""},
      {"denied", kOwner, [](FakeSystem& f) { f.auth = AuthScript::Deny; }, nullptr, "not_authorized",
       "an administrator did not approve"},
      {"right changed during the dialog", kOwner, [](FakeSystem& f) { f.rightOKFailFrom = 2; }, nullptr,
       "not_authorized", "the administrator check changed while it was asked",
       "event=set_owner_refused uid=501 reason=authorization_right_changed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSystem f;
    if (tc.change) tc.change(f);
    auto s = f.server();
    ASSERT_TRUE(s);
    SetOwnerRecord req = request();
    if (tc.req) tc.req(req);
    Reply r = s->SetOwner(base::Context::background(), testing::peer(tc.peer), req);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, tc.err);
    EXPECT_EQ(r.Message, tc.message);
    EXPECT_FALSE(r.Status);
    EXPECT_TRUE(f.writes.empty());
    EXPECT_EQ(f.steps, 0);
    if (!tc.logged.empty()) {
      EXPECT_EQ(f.log.count(tc.logged), 1u) << ::testing::PrintToString(f.log.lines());
    }
  }
}

TEST(SetOwner, ResetLetsACodeOnlySetupReplaceAWalletOwner) {
  FakeSystem f;
  f.withCode = true;
  f.setOwner(kOther);
  auto s = f.server();
  s->CheckBundle();
  SetOwnerRecord req = request("", "on-noprompt");
  req.Reset = true;
  Reply r = s->SetOwner(base::Context::background(), testing::peer(kOwner), req);
  ASSERT_TRUE(r.Ok) << r.Error << " " << r.Message;
  EXPECT_EQ(f.writes, (std::vector<std::string>{"owner", "guid", "pin", "code", "term=on", "mark", "disabled"}));
  EXPECT_TRUE(r.Status->Unowned);
  EXPECT_TRUE(r.Status->CodeOn);
  EXPECT_FALSE(r.Status->CodePrompt);
  EXPECT_EQ(f.lastPrompt, SetupPrompt("alice", "bob", true, "", "on-noprompt", "", true));
  EXPECT_EQ(f.log.count("event=owner_set uid=501 device=123456789 wallet=? code=on-noprompt"), 1u);
}

TEST(SetOwner, TheClientLeavingEndsIt) {
  // Gone during the dialog: the dialog's own answer no longer counts.
  {
    FakeSystem f;
    f.auth = AuthScript::Hang;
    f.authTimeout = std::chrono::seconds(60);
    auto s = f.server();
    auto ctx = base::Context::withCancel(base::Context::background());
    std::jthread leave([&] {
      testsupport::eventually([&] { return f.authCalls == 1; });
      ctx->cancel();
    });
    Reply r = s->SetOwner(ctx, testing::peer(kOwner), request());
    EXPECT_EQ(r.Error, "not_authorized");
    EXPECT_EQ(r.Message, "an administrator did not approve");
    EXPECT_EQ(f.log.count("err=\"the client went away\""), 1u);
    f.release();
  }
  // Gone once the administrator had approved: the client ends during the right's
  // re-check that follows the dialog's answer.
  FakeSystem f;
  auto ctx = base::Context::withCancel(base::Context::background());
  Deps d = f.deps();
  d.RightOK = [&f, ctx, rightOK = d.RightOK] {
    if (f.authReturned == 1) ctx->cancel();
    return rightOK();
  };
  auto s = std::move(*Server::New(std::move(d)));
  s->CheckBundle();
  Reply r = s->SetOwner(ctx, testing::peer(kOwner), request());
  EXPECT_EQ(r.Error, "not_authorized");
  EXPECT_EQ(r.Message, "the client went away");
  EXPECT_TRUE(f.writes.empty());
}

TEST(SetOwner, BusyWhileAnotherRuns) {
  FakeSystem f;
  f.auth = AuthScript::Hang;
  f.authTimeout = std::chrono::seconds(60);
  f.setOwner(kOwner);
  auto s = f.server();
  s->CheckBundle();
  s->Ensure();
  ASSERT_TRUE(testsupport::eventually([&] { return f.started() == 1; }));

  Reply first;
  auto ctx = base::Context::withCancel(base::Context::background());
  std::jthread t([&] { first = s->SetOwner(ctx, testing::peer(kOther), request()); });
  ASSERT_TRUE(testsupport::eventually([&] { return f.authCalls == 1; }));
  // A second set-owner (of anyone) is refused; the upkeep leaves the daemon alone.
  Reply second = s->SetOwner(base::Context::background(), testing::peer(kOwner), request());
  EXPECT_EQ(second.Error, "busy");
  EXPECT_EQ(second.Message, "another request is waiting for an administrator");
  EXPECT_EQ(s->Tick(), "");
  ctx->cancel();
  t.join();
  EXPECT_EQ(first.Error, "not_authorized");
  EXPECT_NE(s->Tick(), "");
  f.release();
}

TEST(SetOwner, BusyWhileADialogOfTheUserIsStillOpenAfterItsRequestTimedOut) {
  FakeSystem f;
  f.unanswered();
  auto s = f.server();
  Reply first = s->SetOwner(base::Context::background(), testing::peer(kOther), request());
  EXPECT_EQ(first.Error, "timeout");
  EXPECT_EQ(first.Message, "no administrator answered in time");

  // Its dialog is still open: the same user stays busy without a second dialog.
  Reply again = s->SetOwner(base::Context::background(), testing::peer(kOther), request());
  EXPECT_EQ(again.Error, "busy");
  EXPECT_EQ(f.authCalls, 1);
  f.release();
  ASSERT_TRUE(testsupport::eventually([&] { return !s->authBusyFor(kOther); }));
  f.auth = AuthScript::Approve;
  EXPECT_TRUE(s->SetOwner(base::Context::background(), testing::peer(kOther), request()).Ok);
}

TEST(SetOwner, AFailureAfterTheDaemonStoppedStartsItAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> change;
    std::string err, message;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"user step word and error",
       [](FakeSystem& f) {
         f.step.Word = "wrong_wallet";
         f.step.Err = "the user step refused: wrong_wallet";
       },
       "wrong_wallet", "the user step refused: wrong_wallet", {}},
      {"user step word only", [](FakeSystem& f) { f.step.Word = "pair_timeout"; }, "pair_timeout", "pair_timeout", {}},
      {"user step error only", [](FakeSystem& f) { f.step.Err = "exit status 1"; }, "pair_failed", "exit status 1",
       {}},
      {"pin write", [](FakeSystem& f) { f.writeErr["pin"] = "ownerpin: owner pin malformed"; }, "write_failed",
       "ownerpin: owner pin malformed", {"owner", "guid", "pin"}},
      {"legacy removal",
       [](FakeSystem& f) {
         f.legacy = true;
         f.removeLegacyErr = "launchctl bootout: exit status 5";
       },
       "legacy_removal_failed", "launchctl bootout: exit status 5", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSystem f;
    f.setOwner(kOwner);
    auto s = f.server();
    s->CheckBundle();
    s->Ensure();
    ASSERT_TRUE(testsupport::eventually([&] { return f.started() == 1; }));
    tc.change(f);
    Reply r = s->SetOwner(base::Context::background(), testing::peer(kOwner), request());
    EXPECT_EQ(r.Error, tc.err);
    EXPECT_EQ(r.Message, tc.message);
    EXPECT_EQ(f.writes, tc.writes);
    EXPECT_EQ(f.proc(0)->kills(), 1);
    if (tc.err == "legacy_removal_failed") {
      // The legacy layout still stands in the way: the daemon stays off.
      EXPECT_EQ(f.started(), 1u);
      continue;
    }
    EXPECT_TRUE(testsupport::eventually([&] { return f.started() == 2; }));
  }
}

TEST(SetOwner, InstalledModeMakesThePeerTheOwnerAndRunsItsDaemon) {
  FakeSystem f;
  f.setOwner(kOther);
  f.console = 503;
  f.accountHook = true;
  auto s = f.server();
  s->CheckBundle();
  s->Ensure();
  ASSERT_TRUE(testsupport::eventually([&] { return f.started() == 1; }));
  {
    std::lock_guard lk(f.m);
    f.legacy = true;  // found only now: removed for the new owner and the console user
  }
  SetOwnerRecord req = request(kWallet2);
  req.Account = "1234567890";
  f.accountWallet = std::string(kWallet2);
  Reply r = s->SetOwner(base::Context::background(), testing::peer(kOwner), req);
  ASSERT_TRUE(r.Ok) << r.Error << " " << r.Message;
  EXPECT_FALSE(r.Installed);
  ASSERT_TRUE(r.Pair);
  EXPECT_EQ(*r.Pair, f.step.Pair);
  ASSERT_TRUE(r.Status);
  EXPECT_TRUE(r.Status->YouAreOwner);
  EXPECT_EQ(r.Status->OwnerUID, kOwner);
  EXPECT_EQ(r.Status->Wallet, kWallet2);
  EXPECT_EQ(f.removedFor, (std::vector<std::int64_t>{kOwner, 503}));
  EXPECT_EQ(f.writes, (std::vector<std::string>{"owner", "guid", "pin", "disabled"}));
  EXPECT_EQ(f.lastPrompt, SetupPrompt("alice", "bob", false, kWallet2, "", "1234567890", false));
  EXPECT_TRUE(testsupport::eventually([&] { return f.started() == 2; }));
  EXPECT_EQ(f.daemonUIDs(), (std::vector<std::int64_t>{kOther, kOwner}));
  EXPECT_EQ(f.log.count("event=set_owner_authorized uid=501 wallet=0x2222\u20262222"), 1u);
  EXPECT_EQ(f.log.count("event=legacy_removed"), 1u);
  EXPECT_EQ(f.log.count("event=owner_set uid=501 device=123456789 wallet=0x2222\u20262222 code="), 1u);
  EXPECT_TRUE(testsupport::eventually([&] { return s->Ensure() == "running"; }));
}

TEST(SetOwner, BootstrapModeInstallsAndAnswersWithThePairing) {
  FakeSystem f;
  f.mode = "bootstrap";
  auto s = f.server();
  s->CheckBundle();
  Reply r = s->SetOwner(base::Context::background(), testing::peer(kOwner), request());
  ASSERT_TRUE(r.Ok) << r.Error << " " << r.Message;
  EXPECT_TRUE(r.Installed);
  ASSERT_TRUE(r.Pair);
  EXPECT_EQ(r.Pair->DeviceID, "123456789");
  EXPECT_EQ(f.writes, (std::vector<std::string>{"install", "owner", "guid", "pin", "disabled", "activate"}));
  EXPECT_EQ(r.Status->State, "no_owner");  // a bootstrap supervisor never runs the daemon
  EXPECT_EQ(f.started(), 0u);
  EXPECT_NE(encodeReply(r).find(R"("pair":{"deviceId":"123456789","pairingCode":"ABCD-1234","paired":true,)"
                                R"("hostKeyFingerprint":"SHA256:fp"},"installed":true})"),
            std::string::npos)
      << encodeReply(r);

  for (const char* what : {"install", "activate"}) {
    FakeSystem g;
    g.mode = "bootstrap";
    g.writeErr[what] = std::string(what) + ": permission denied";
    auto b = g.server();
    Reply fail = b->SetOwner(base::Context::background(), testing::peer(kOwner), request());
    EXPECT_EQ(fail.Error, "install_failed");
    EXPECT_EQ(fail.Message, std::string(what) + ": permission denied");
    EXPECT_EQ(g.log.count(std::string("event=") + what + "_failed err="), 1u);
  }
}

TEST(SetupPrompt, Texts) {
  const std::string each = " Each connection is asked on this Mac first.";
  const std::string notAsked = " Connections are NOT asked on this Mac first.";
  const std::string walletPart =
      " to remotely control this Mac (screen, keyboard, mouse and terminal) for the macOS user \"alice\".";
  const std::string also =
      " Also allow anyone who has this Mac's ID and its verification code to control the screen, keyboard, mouse "
      "and clipboard.";
  const std::string codeOnly =
      "Mossgate: allow anyone who has this Mac's ID and its verification code to remotely control this Mac "
      "(screen, keyboard, mouse and clipboard) for the macOS user \"alice\".";
  const std::string terminal =
      " This also allows a terminal (command line) with the ID and code: whoever knows the code can use this Mac "
      "like someone sitting at it, including running commands. "
      "\u540c\u65f6\u5141\u8bb8\u7528 ID \u548c\u9a8c\u8bc1\u7801\u6253\u5f00\u7ec8\u7aef\uff08\u547d\u4ee4\u884c"
      "\uff09\uff1a\u77e5\u9053\u9a8c\u8bc1\u7801\u7684\u4eba\u53ef\u4ee5\u50cf\u5750\u5728\u7535\u8111\u524d\u4e00"
      "\u6837\u64cd\u4f5c\uff0c\u5305\u62ec\u8fd0\u884c\u547d\u4ee4\u3002";
  const std::string prev = " Remote control on this Mac is then used by this macOS user instead of \"bob\".";
  struct Case {
    const char* name;
    std::string prev;
    bool term;
    std::string wallet, code, account;
    bool reset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wallet", "", false, kWallet, "", "", false, std::string("Mossgate: allow wallet ") + kWallet + walletPart},
      {"account id", "", false, kWallet, "", "1234567890", false,
       "Mossgate: allow Mossgate account ID 1234567890" + walletPart},
      {"wallet and code on", "", false, kWallet, "on", "", false,
       std::string("Mossgate: allow wallet ") + kWallet + walletPart + also + each},
      {"wallet and code on-noprompt", "", false, kWallet, "on-noprompt", "", false,
       std::string("Mossgate: allow wallet ") + kWallet + walletPart + also + notAsked},
      {"terminal without a code is not mentioned", "", true, kWallet, "", "", false,
       std::string("Mossgate: allow wallet ") + kWallet + walletPart},
      {"code only", "", false, "", "on", "", false, codeOnly + each},
      {"code only with reset", "", false, "", "on", "", true,
       codeOnly + each + " Remote control is set up again (the device ID may change)."},
      {"reset with a wallet adds nothing", "", false, kWallet, "", "", true,
       std::string("Mossgate: allow wallet ") + kWallet + walletPart},
      {"code only, terminal, previous owner", "bob", true, "", "on-noprompt", "", false, codeOnly + notAsked},
  };
  for (const auto& tc : cases) {
    std::string want = tc.want;
    if (!tc.prev.empty()) want += prev;
    const std::string got = SetupPrompt("alice", tc.prev, tc.term, tc.wallet, tc.code, tc.account, tc.reset);
    if (tc.term && !tc.code.empty()) {
      // The terminal sentence: its English and Chinese parts checked here, then the
      // Korean and Japanese ones it goes on with, before the previous owner.
      const auto at = got.find(terminal);
      ASSERT_NE(at, std::string::npos) << tc.name;
      EXPECT_EQ(got.substr(0, at), tc.want) << tc.name;
      const std::string rest = got.substr(at + terminal.size());
      EXPECT_EQ(rest.rfind(" ID\uc640 \uc778\uc99d \ucf54\ub4dc\ub85c \ud130\ubbf8\ub110(\uba85\ub839\uc904)", 0), 0u)
          << tc.name;
      EXPECT_NE(rest.find(" ID \u3068\u30b3\u30fc\u30c9\u3067\u30bf\u30fc\u30df\u30ca\u30eb"), std::string::npos);
      EXPECT_TRUE(rest.ends_with("\u3067\u304d\u307e\u3059\u3002" + prev)) << tc.name;
      continue;
    }
    EXPECT_EQ(got, want) << tc.name;
  }
}

TEST(ShortWallet, ShortensOnlyLongWallets) {
  EXPECT_EQ(shortWallet(kWallet), "0x1111\u20261111");
  EXPECT_EQ(shortWallet("0x123456789"), "?");   // 11 characters
  EXPECT_EQ(shortWallet("0x1234567890"), "0x1234\u20267890");  // 12
  EXPECT_EQ(shortWallet(""), "?");
}

}  // namespace
}  // namespace mossgate::hostsys
