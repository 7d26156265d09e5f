#include "pkg/deskhost/codemode/term.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/base/base64.h"
#include "pkg/base/files.h"
#include "pkg/deskhost/codemode/authorizer_test_support.h"
#include "pkg/deskhost/codemode/cpace.h"
#include "test/support/node_peer.h"

namespace mossgate::deskhost::codemode {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

const Bytes kCI = base::toBytes("channel-identifier");
const Bytes kSID(32, 0x5c);
const std::string kWallet = "0x" + std::string(40, 'a');
const std::string kOwner = "0x" + std::string(40, 'b');

std::string walletN(int i) {
  std::string hex = std::to_string(1000000 + i);
  return "0x" + std::string(40 - hex.size(), 'c') + hex;
}

// The person at the computer for code terminals.
class FakeTermAsker final : public auth::Asker, public auth::TermAsker {
 public:
  std::expected<bool, std::string> AskConnect(const base::ContextPtr&, std::uint32_t, std::string_view,
                                              std::chrono::nanoseconds) override {
    return false;
  }
  std::expected<bool, std::string> AskTerminal(const base::ContextPtr& ctx, std::string_view who,
                                               std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mu);
    ++asked;
    lastWho = std::string(who);
    lastTimeout = timeout;
    if (auto d = ctx->deadline()) lastCtxLeft = *d - std::chrono::steady_clock::now();
    return Answer;
  }
  std::mutex mu;
  bool Answer = true;
  int asked = 0;
  std::string lastWho;
  std::chrono::nanoseconds lastTimeout{};
  std::chrono::nanoseconds lastCtxLeft{};
};

// The controller's side, from the exchange's functions.
struct Controller {
  CPaceScalar y;
  CPacePoint msg;
  Controller(std::string_view code) {
    y = *CPaceSampleScalar(cpaceSystemRandom());
    msg = *CPaceMessage(y, CPaceGenerator(base::asBytes(code), kCI, kSID));
  }
  TermTagPair tags(const Bytes& hostMsg) const {
    auto k = CPaceK(y, hostMsg);
    if (!k) return {};
    return TermTags(CPaceISK(kSID, *k, msg, {}, hostMsg, {}), msg, hostMsg);
  }
};

class CodeTerm : public testing::CodeModeTest {
 public:
  void SetUp() override {
    CodeModeTest::SetUp();
    sw_.Term = true;
    a_->OwnerWallet = [] { return kOwner; };
  }
  TermBegin begin(const std::string& wallet = kWallet, const std::string& code = "") {
    Controller c(code.empty() ? code_ : code);
    ctrl_ = std::make_unique<Controller>(c);
    return a_->BeginTerm(c.msg, kCI, kSID, wallet);
  }
  // One whole exchange with the given code; the confirm's answer (or BeginTerm's refusal).
  TermConfirm exchange(const std::string& wallet = kWallet, const std::string& code = "") {
    TermBegin b = begin(wallet, code);
    if (!b.reason.empty()) return {b.reason, 0};
    TermTagPair t = ctrl_->tags(b.msg);
    if (code.empty()) {
      EXPECT_TRUE(std::equal(t.host.begin(), t.host.end(), b.tag.begin(), b.tag.end()));
    }
    return b.confirm(base::Context::withTimeout(base::Context::background(), 12s), t.controller, "5550****12");
  }
  std::string fileText() {
    auto t = base::readFileErrno(dir_ + "/code_term.json");
    return t ? *t : std::string();
  }
  void writeFile(const std::string& text) { ASSERT_TRUE(writeFileSync(dir_ + "/code_term.json", text)); }
  std::unique_ptr<Controller> ctrl_;
};

TEST_F(CodeTerm, TheRightCodeAdmitsWithTheGeneration) {
  const std::uint64_t gen = a_->TermGen();
  TermConfirm r = exchange();
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.gen, gen);
  EXPECT_TRUE(slept().empty());
  // Confirmed attempts are taken back: nothing counted in the file.
  EXPECT_EQ(fileText(), "{\"v\":1,\"device\":null,\"paused\":false}\n");
}

TEST_F(CodeTerm, AWrongCodeCostsASecondAndReleasesTheSlot) {
  TermConfirm r = exchange(kWallet, "Wrong0001");
  EXPECT_EQ(r.reason, kCodeTermProof);
  EXPECT_EQ(slept(), (std::vector<std::chrono::nanoseconds>{1s}));
  // The host's tag did not match at the controller either.
  TermBegin b = begin(kWallet, "Wrong0002");
  ASSERT_EQ(b.reason, "");
  EXPECT_FALSE(std::equal(b.tag.begin(), b.tag.end(), ctrl_->tags(b.msg).host.begin()));
  b.abort();
  // Two slots free again.
  TermBegin b1 = begin(), b2 = begin();
  EXPECT_EQ(b1.reason, "");
  EXPECT_EQ(b2.reason, "");
  // A wrong tag of another length is refused the same way.
  EXPECT_EQ(b1.confirm(base::Context::background(), Bytes(63, 1), "w").reason, kCodeTermProof);
  b2.abort();
}

TEST_F(CodeTerm, BadControllerMessagesAreProofFailuresAndStayCounted) {
  for (const Bytes& m : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), Bytes(32, 0xff)}) {
    TermBegin b = a_->BeginTerm(m, kCI, kSID, walletN(static_cast<int>(m.size()) + m[0]));
    EXPECT_EQ(b.reason, kCodeTermProof);
    EXPECT_FALSE(b.confirm);
  }
  EXPECT_NE(fileText().find("\"device\":[1700000000,1700000000,1700000000,1700000000]"), std::string::npos)
      << fileText();
  EXPECT_EQ(begin().reason, "");  // the slots were released
}

TEST_F(CodeTerm, TwoExchangesInFlight) {
  TermBegin b1 = begin(walletN(1)), b2 = begin(walletN(2));
  ASSERT_EQ(b1.reason, "");
  ASSERT_EQ(b2.reason, "");
  EXPECT_EQ(begin(walletN(3)).reason, kCodeTermBusy);
  b1.abort();
  b1.abort();  // only the first call counts
  TermBegin b3 = begin(walletN(3));
  ASSERT_EQ(b3.reason, "");
  EXPECT_EQ(begin(walletN(4)).reason, kCodeTermBusy);
  // A confirm releases; an abort after it changes nothing.
  EXPECT_EQ(b2.confirm(base::Context::background(), ctrl_->tags(b2.msg).controller, "w").reason, kCodeTermProof);
  b2.abort();
  TermBegin b4 = begin(walletN(4));
  ASSERT_EQ(b4.reason, "");
  EXPECT_EQ(begin(walletN(5)).reason, kCodeTermBusy);
  b3.abort();
  b4.abort();
}

TEST_F(CodeTerm, FiveWrongTagsThrottleTheWalletForFifteenMinutes) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(kWallet, "Wrong0001").reason, kCodeTermProof) << i;
  EXPECT_EQ(events(), (std::vector<std::string>{"code_term_fail 0 "}));  // the fifth unconfirmed
  EXPECT_EQ(exchange().reason, kCodeTermThrottled);
  EXPECT_EQ(events().back(), "code_term_fail 0 ");
  EXPECT_EQ(exchange(walletN(1)).reason, "");  // another wallet is not held up
  advance(15min);
  EXPECT_EQ(exchange().reason, kCodeTermThrottled);
  advance(1s);
  EXPECT_EQ(exchange().reason, "");
}

TEST_F(CodeTerm, ConfirmedAttemptsLeaveNoTrace) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(exchange().reason, "") << i;
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(fileText(), "{\"v\":1,\"device\":null,\"paused\":false}\n");
}

TEST_F(CodeTerm, FiftyAttemptsOfOtherWalletsPauseThemForADay) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(kOwner, "Wrong0001").reason, kCodeTermProof);
  EXPECT_NE(fileText().find("\"device\":null"), std::string::npos);  // the owner is never counted
  for (int i = 0; i < 49; ++i) {
    TermBegin b = begin(walletN(i));
    ASSERT_EQ(b.reason, "") << i;
    b.abort();
  }
  EXPECT_EQ(std::ranges::count(events(), std::string("code_term_paused 0 ")), 0);
  TermBegin b = begin(walletN(49));
  ASSERT_EQ(b.reason, "");  // the fiftieth is still run, and sets the pause
  b.abort();
  EXPECT_EQ(events().back(), "code_term_paused 0 ");
  EXPECT_TRUE(a_->TermPaused());
  EXPECT_TRUE(a_->TermAllowed());  // the automatic pause does not close code terminals
  EXPECT_EQ(exchange(walletN(60)).reason, kCodeTermThrottled);
  EXPECT_EQ(exchange(kOwner).reason, "");  // the owner passes

  // A new authorizer reads the pause back; refused attempts were not counted.
  a_ = make();
  a_->OwnerWallet = [] { return kOwner; };
  EXPECT_TRUE(a_->TermPaused());
  EXPECT_EQ(exchange(walletN(61)).reason, kCodeTermThrottled);
  advance(24h);
  EXPECT_EQ(exchange(walletN(61)).reason, kCodeTermThrottled);
  advance(1s);
  EXPECT_FALSE(a_->TermPaused());
  EXPECT_EQ(exchange(walletN(62)).reason, "");
  EXPECT_NE(fileText().find("\"paused\":false"), std::string::npos);
}

TEST_F(CodeTerm, TheHoldStopsEveryoneUntilResume) {
  const std::string old = code_;
  const std::uint64_t gen = a_->TermGen();
  const std::string fresh = a_->EndAndPause();
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, old);
  EXPECT_EQ(a_->TermGen(), gen + 1);
  code_ = fresh;
  EXPECT_TRUE(a_->TermPaused());
  EXPECT_FALSE(a_->TermAllowed());
  EXPECT_EQ(exchange(kOwner).reason, kCodeTermThrottled);
  EXPECT_EQ(fileText(), "{\"v\":1,\"device\":null,\"paused\":false,\"held\":true}\n");
  a_ = make();
  EXPECT_FALSE(a_->TermAllowed());
  a_->ResumeTerm();
  EXPECT_TRUE(a_->TermAllowed());
  EXPECT_EQ(exchange().reason, "");
}

TEST_F(CodeTerm, ADamagedFileHoldsCodeTerminals) {
  for (const std::string& text : {std::string("{\"v\":2,\"device\":null,\"paused\":false}"), std::string("{"),
                                  std::string("{\"v\":1,\"device\":\"x\",\"paused\":false}"),
                                  std::string(9000, ' ')}) {
    writeFile(text);
    a_ = make();
    EXPECT_FALSE(a_->TermAllowed()) << text.substr(0, 40);
    EXPECT_EQ(exchange().reason, kCodeTermThrottled);
    a_->ResumeTerm();
    EXPECT_TRUE(a_->TermAllowed());
  }
  // A link is not followed.
  std::filesystem::remove(dir_ + "/code_term.json");
  std::filesystem::create_symlink(dir_ + "/code.json", dir_ + "/code_term.json");
  a_ = make();
  EXPECT_FALSE(a_->TermAllowed());
}

TEST_F(CodeTerm, WhenTerminalsAreAllowed) {
  EXPECT_TRUE(a_->TermAllowed());
  sw_.Term = false;
  EXPECT_FALSE(a_->TermAllowed());
  EXPECT_EQ(exchange().reason, kCodeTermOff);
  sw_.Term = true;
  ASSERT_TRUE(SetCode(dir_, "Custom2345"));
  code_ = "Custom2345";
  EXPECT_FALSE(a_->TermAllowed());
  EXPECT_EQ(exchange().reason, kCodeTermOff);
  auto r = Rotate(dir_);
  ASSERT_TRUE(r);
  code_ = r->Code;
  EXPECT_TRUE(a_->TermAllowed());
  switchErr_ = std::string(kErrNoFile);
  EXPECT_FALSE(a_->TermAllowed());
  EXPECT_EQ(exchange().reason, "code_off:no_switch");
}

TEST_F(CodeTerm, ThePromptFitsTheConfirmDeadline) {
  sw_.Prompt = true;
  auto asker = std::make_shared<FakeTermAsker>();
  a_->Asker = asker;
  TermBegin b = begin();
  ASSERT_EQ(b.reason, "");
  auto ctx = base::Context::withTimeout(base::Context::background(), 12s);
  TermConfirm r = b.confirm(ctx, ctrl_->tags(b.msg).controller, "5550****12");
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(asker->asked, 1);
  EXPECT_EQ(asker->lastWho, "5550****12");
  EXPECT_LE(asker->lastTimeout, 11500ms);
  EXPECT_GT(asker->lastTimeout, 11000ms);
  EXPECT_LE(asker->lastCtxLeft, asker->lastTimeout + 1s);

  b = begin();
  r = b.confirm(base::Context::withTimeout(base::Context::background(), 1400ms), ctrl_->tags(b.msg).controller, "w");
  EXPECT_EQ(r.reason, kPromptUnavailable);
  EXPECT_EQ(asker->asked, 1);

  asker->Answer = false;
  b = begin();
  EXPECT_EQ(b.confirm(ctx, ctrl_->tags(b.msg).controller, "w").reason, kPromptDenied);
  // An asker that cannot prompt for terminals.
  a_->Asker = asker_;
  b = begin();
  EXPECT_EQ(b.confirm(ctx, ctrl_->tags(b.msg).controller, "w").reason, kPromptUnavailable);
}

TEST_F(CodeTerm, AChangeBeforeAdmissionRefuses) {
  TermBegin b = begin();
  ASSERT_EQ(b.reason, "");
  auto r = Rotate(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(b.confirm(base::Context::background(), ctrl_->tags(b.msg).controller, "w").reason, kCodeOffChanged);
  code_ = r->Code;
  b = begin();
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx->cancel();
  EXPECT_EQ(b.confirm(ctx, ctrl_->tags(b.msg).controller, "w").reason, kCodeOffGone);
}

TEST_F(CodeTerm, RotationsAndTheGeneration) {
  const std::uint64_t gen = a_->TermGen();
  auto r = Rotate(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(a_->TermGen(), gen + 1);  // the owner's rotation ends code sessions
  ASSERT_TRUE(SetRotateEach(dir_, true));
  a_->TermSessionStarted();
  auto now = ReadOwner(dir_);
  ASSERT_TRUE(now);
  EXPECT_NE(now->Code, r->Code);
  EXPECT_EQ(a_->TermGen(), gen + 1);  // the rotation after a session does not
  ASSERT_TRUE(SetRotateEach(dir_, false));
  a_->TermSessionStarted();
  EXPECT_EQ(ReadOwner(dir_)->Code, now->Code);
}

// The controller is the harness's independent implementation.
TEST_F(CodeTerm, WithTheNodeController) {
  auto peer = testsupport::NodePeer::start("cpace_peer.js");
  ASSERT_TRUE(peer) << peer.error();
  const std::uint64_t gen = a_->TermGen();
  for (auto [ctrlCode, want] : {std::pair{std::string(), std::string()},
                                std::pair{std::string("Wrong0001"), std::string(kCodeTermProof)}}) {
    const std::string code = ctrlCode.empty() ? code_ : ctrlCode;
    auto start = testsupport::controllerCall(
        **peer,
        base::Json{{"op", "start"},
                   {"code", code},
                   {"ci", base::encodeBase64(kCI, base::Base64::Std)},
                   {"sid", base::encodeBase64(kSID, base::Base64::Std)}},
        10s);
    ASSERT_TRUE(start) << start.error();
    auto msg = base::decodeBase64Strict((*start)["msg"].get<std::string>(), base::Base64::Std);
    ASSERT_TRUE(msg);
    TermBegin b = a_->BeginTerm(*msg, kCI, kSID, kWallet);
    ASSERT_EQ(b.reason, "");
    auto fin = testsupport::controllerCall(**peer,
                                           base::Json{{"op", "finish"},
                                                      {"hostMsg", base::encodeBase64(b.msg, base::Base64::Std)},
                                                      {"hostTag", base::encodeBase64(b.tag, base::Base64::Std)}},
                                           10s, false);
    ASSERT_TRUE(fin) << fin.error();
    if (want.empty()) {
      ASSERT_TRUE((*fin)["ok"].get<bool>()) << base::marshalJSON(*fin);
      auto tag = base::decodeBase64Strict((*fin)["tag"].get<std::string>(), base::Base64::Std);
      ASSERT_TRUE(tag);
      TermConfirm r = b.confirm(base::Context::background(), *tag, "w");
      EXPECT_EQ(r.reason, "");
      EXPECT_EQ(r.gen, gen);
    } else {
      // The controller finds the host's tag wrong; the host finds any tag wrong.
      EXPECT_FALSE((*fin)["ok"].get<bool>());
      EXPECT_EQ(b.confirm(base::Context::background(), Bytes(64, 0x42), "w").reason, want);
      EXPECT_EQ(slept().back(), 1s);
    }
  }
  EXPECT_EQ(begin().reason, "");
  EXPECT_EQ(begin().reason, "");  // both slots free
}

}  // namespace
}  // namespace mossgate::deskhost::codemode
