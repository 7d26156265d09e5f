// The power operations of the system service over a real socket: fake pmset and
// systemsetup scripts play the machine, the record is the real root file below a test
// root (read with the root-file reader, so these tests need an effective user id of 0),
// and the administrator is the fake system's dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/base64.h"
#include "pkg/hostsys/power.h"
#include "pkg/hostsys/power_test_support.h"
#include "pkg/hostsys/server_test_support.h"

namespace mossgate::hostsys {
namespace {

using testing::AuthScript;
using testing::FakeSystem;
using testing::FakeTools;
using testing::kOwner;

const std::string kAuth = base::encodeBase64(std::string(32, '\x07'), base::Base64::Std);

std::string applyLine(const std::string& settings) {
  return R"({"v":1,"op":"power-apply","settings":)" + settings + R"(,"auth":")" + kAuth + "\"}";
}
const std::string kUndo = R"({"v":1,"op":"power-undo","auth":")" + kAuth + "\"}";
const std::string kStatus = R"({"v":1,"op":"power-status"})";

// A Server of the fake system with the root power hooks; the peer is uid.
std::unique_ptr<Server> powerServer(FakeSystem& f, std::int64_t uid = kOwner,
                                    const std::function<void(Deps&)>& change = nullptr) {
  Deps d = f.deps();
  d.Power = RootPowerDeps();
  d.DevBuild = true;
  d.PeerUID = [uid](int) -> std::expected<std::int64_t, std::string> { return uid; };
  if (change) change(d);
  auto s = Server::New(std::move(d));
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

std::string itemState(const base::Json& reply, std::string_view id) {
  for (const auto& it : reply["power"]["items"])
    if (it["id"] == id) return it["state"].get<std::string>();
  return "?";
}

class PowerSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the record is a root file: needs an effective user id of 0";
    f.setOwner(kOwner);
    srv = powerServer(f);
  }
  base::Json ask(const std::string& line) { return testing::askServer(*srv, line); }

  FakeSystem f;
  FakeTools tools;
  std::unique_ptr<Server> srv;
};

TEST_F(PowerSocket, NosleepRecordsBothValuesAndRunsPmsetAsRoot) {
  tools.setState("sleep=0\ndisksleep=10\nautorestart=0\nwomp=0\nrestartfreeze=off\n");
  const base::Json r = ask(applyLine(R"(["nosleep"])"));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(tools.record(), "{\"v\":1,\"items\":{\"nosleep\":{\"disksleep\":\"10\",\"sleep\":\"0\"}}}\n");
  struct stat st {};
  ASSERT_EQ(::stat(tools.recordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(tools.calls().find("pmset -c sleep 0 disksleep 0\n"), std::string::npos) << tools.calls();
  EXPECT_EQ(itemState(r, "nosleep"), "on");
  EXPECT_EQ(r["power"]["recorded"], base::Json::array({"nosleep"}));
  EXPECT_FALSE(r["power"].contains("failed"));
  EXPECT_EQ(f.log.count(R"(event=power_applied uid=501 settings="nosleep" skipped="" failed="")"), 1u);
  EXPECT_EQ(f.authCalls.load(), 1);
  EXPECT_NE(f.lastPrompt.find("never sleep on AC power. Asked by the macOS user \"alice\"."), std::string::npos);

  // The status reads the same without asking anyone.
  const base::Json s = ask(kStatus);
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["power"]["items"][0]["value"], "sleep=0 disksleep=0");
  EXPECT_EQ(f.authCalls.load(), 1);
}

TEST_F(PowerSocket, AnItemAlreadyOnIsRecordedWithoutACommandAndNeverReplacedAsRoot) {
  tools.setState("sleep=10\ndisksleep=10\nautorestart=1\nwomp=0\nrestartfreeze=off\n");
  ASSERT_EQ(ask(applyLine(R"(["autorestart"])"))["ok"], true);
  EXPECT_EQ(tools.calls().find("pmset -c"), std::string::npos) << tools.calls();
  EXPECT_EQ(tools.record(), "{\"v\":1,\"items\":{\"autorestart\":{\"autorestart\":\"1\"}}}\n");

  // Changed by hand meanwhile: a second apply keeps the first value and adds womp.
  tools.setState("sleep=10\ndisksleep=10\nautorestart=0\nwomp=0\nrestartfreeze=off\n");
  const base::Json r = ask(applyLine(R"(["womp","autorestart"])"));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(tools.record(),
            "{\"v\":1,\"items\":{\"autorestart\":{\"autorestart\":\"1\"},\"womp\":{\"womp\":\"0\"}}}\n");
  EXPECT_NE(tools.calls().find("pmset -c autorestart 1\npmset -c womp 1\n"), std::string::npos) << tools.calls();
}

TEST_F(PowerSocket, UnsupportedAndUnreadableItemsAreSkippedWithoutACommandAsRoot) {
  tools.setState("sleep=10\ndisksleep=10\nautorestart=0\nwomp=0\nrestartfreeze=Not Supported\n");
  tools.write("pmset_fails", "");
  const base::Json r = ask(applyLine(R"(["restartfreeze","womp"])"));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(itemState(r, "restartfreeze"), "unsupported");
  EXPECT_EQ(itemState(r, "womp"), "unknown");
  EXPECT_EQ(tools.calls().find("-setrestartfreeze"), std::string::npos);
  EXPECT_EQ(tools.calls().find("pmset -c"), std::string::npos);
  EXPECT_FALSE(tools.hasRecord());
  EXPECT_EQ(f.log.count(R"(settings="restartfreeze,womp" skipped="womp,restartfreeze" failed="")"), 1u);
}

TEST_F(PowerSocket, UndoRestoresWhatIsStillOnAndLeavesHandChangesAloneAsRoot) {
  tools.setState("sleep=10\ndisksleep=10\nautorestart=0\nwomp=0\nrestartfreeze=off\n");
  ASSERT_EQ(ask(applyLine(R"(["nosleep","womp","restartfreeze"])"))["ok"], true);
  // The user turns womp off by hand (another value than the recorded one); restartfreeze
  // goes back by hand to its recorded value.
  tools.setState("sleep=0\ndisksleep=0\nautorestart=0\nwomp=5\nrestartfreeze=off\n");
  tools.clearCalls();
  const base::Json r = ask(kUndo);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(tools.calls().find("-setrestartfreeze"), std::string::npos) << tools.calls();
  EXPECT_NE(tools.calls().find("pmset -c sleep 10 disksleep 10\n"), std::string::npos) << tools.calls();
  EXPECT_EQ(tools.calls().find("womp 0"), std::string::npos);
  EXPECT_EQ(r["power"]["skipped"], base::Json::array({"womp"}));
  EXPECT_EQ(r["power"]["recorded"], base::Json::array());
  EXPECT_FALSE(tools.hasRecord());
  EXPECT_EQ(f.log.count(R"(event=power_undone uid=501 failed="" skipped="womp")"), 1u);
  EXPECT_NE(f.lastPrompt.find("put this Mac's power settings back"), std::string::npos);
}

TEST_F(PowerSocket, UndoWithoutARecordIsOkAndRemovesNothingAsRoot) {
  const std::string other = platform::rootSupportFile("owner_pin");
  testsupport::writeText(other, "keep\n", 0644);
  const base::Json r = ask(kUndo);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["power"]["recorded"], base::Json::array());
  EXPECT_FALSE(r["power"].contains("skipped"));
  EXPECT_EQ(tools.calls().find("pmset -c"), std::string::npos);
  EXPECT_EQ(testsupport::readText(other), "keep\n");
}

TEST_F(PowerSocket, FailedIdsInByteOrderInTheReplyAndRunOrderInTheLogAsRoot) {
  tools.write("fail_sleep", "");
  tools.write("fail_autorestart", "");
  const base::Json r = ask(applyLine(R"(["autorestart","nosleep","womp"])"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "power_failed");
  EXPECT_EQ(r["message"], "some settings could not be changed: autorestart, nosleep");
  EXPECT_EQ(r["power"]["failed"], base::Json::array({"autorestart", "nosleep"}));
  EXPECT_EQ(itemState(r, "womp"), "on");
  EXPECT_EQ(f.log.count(R"(skipped="" failed="nosleep,autorestart")"), 1u);
  const std::string pmset = platform::sysPath(kSysPmset);
  EXPECT_EQ(f.log.count("event=power_apply_failed cmd=\"" + pmset +
                        " -c sleep 0 disksleep 0\" err=\"exit status 1\" out=\"pmset: cannot set sleep\\n\""),
            1u);
  // The record was written before the commands ran, failed items included.
  EXPECT_EQ(ParsePowerRecord(tools.record())->Recorded(),
            (std::vector<std::string>{"nosleep", "autorestart", "womp"}));

  // An undo whose restore fails keeps that item's entry.
  tools.write("fail_womp", "");
  std::filesystem::remove(tools.data() / "fail_sleep");
  const base::Json u = ask(kUndo);
  EXPECT_EQ(u["error"], "power_failed");
  EXPECT_EQ(u["message"], "some settings could not be restored: womp");
  EXPECT_EQ(ParsePowerRecord(tools.record())->Recorded(), (std::vector<std::string>{"womp"}));
}

TEST_F(PowerSocket, ACorruptRecordRefusesEveryChangeAsRoot) {
  const char* bad[] = {
      R"({"v":1,"items":{},"extra":true})", R"({"v":2,"items":{}})",
      R"({"v":1,"items":{"hibernate":{"hibernatemode":"3"}}})", R"({"v":1,"items":{"nosleep":{"sleep":"0"}}})",
      R"({"v":1,"items":{"womp":{"womp":"abc"}}})",
  };
  for (const char* b : bad) {
    testsupport::writeText(tools.recordPath(), b, 0644);
    for (const std::string& line : {applyLine(R"(["womp"])"), kUndo, kStatus}) {
      const base::Json r = ask(line);
      EXPECT_EQ(r["error"], "power_record_corrupt") << b << " " << line;
      EXPECT_EQ(r["message"], "the record of the previous power settings is unreadable");
      EXPECT_FALSE(r.contains("power"));
    }
  }
  EXPECT_EQ(f.authCalls.load(), 0);
  EXPECT_EQ(tools.calls().find("pmset -c"), std::string::npos);

  // A record that is not root's own, or that others may write, is not trusted either.
  testsupport::writeText(tools.recordPath(), R"({"v":1,"items":{}})", 0664);
  EXPECT_EQ(ask(kUndo)["error"], "power_record_corrupt");
  ::chmod(tools.recordPath().c_str(), 0644);
  ASSERT_EQ(::chown(tools.recordPath().c_str(), 65534, 65534), 0);
  EXPECT_EQ(ask(kUndo)["error"], "power_record_corrupt");
  std::filesystem::remove(tools.recordPath());
  EXPECT_EQ(ask(kUndo)["ok"], true);
}

// A request that still runs its tools holds the power lock: another change or a restart
// is refused at once.
TEST_F(PowerSocket, AChangeThatHoldsTheLockMakesOthersBusyAsRoot) {
  // pmset's change waits while the file "hold" exists.
  const std::string pmset = platform::sysPath(kSysPmset);
  std::string script = testsupport::readText(pmset);
  const std::string hold = (tools.data() / "hold").string();
  script.replace(script.find("shift\n"), 6, "while [ -f " + hold + " ]; do sleep 0.02; done\nshift\n");
  testsupport::writeText(pmset, script, 0755);
  tools.write("hold", "");

  std::vector<int> ran;
  srv.reset();
  srv = powerServer(f, kOwner, [&](Deps& d) {
    AuthRestartDeps a;
    a.Run = [&](std::span<const std::uint8_t>, const std::vector<std::string>&) -> std::expected<void, std::string> {
      ran.push_back(1);
      return {};
    };
    a.FileVault = [] { return true; };
    a.Supported = [] { return true; };
    d.AuthRestart = a;
  });
  base::Json first;
  std::jthread t([&] { first = ask(applyLine(R"(["womp"])")); });
  ASSERT_TRUE(testsupport::eventually([&] { return tools.calls().find("pmset -c womp 1") != std::string::npos; }));
  const base::Json again = ask(applyLine(R"(["nosleep"])"));
  EXPECT_EQ(again["error"], "busy");
  EXPECT_EQ(again["message"], "another request is waiting for an administrator");
  const base::Json restart = ask(R"({"v":1,"op":"authrestart","user":"alice","password":"pw","delay":0,"auth":")" +
                                 kAuth + "\"}");
  EXPECT_EQ(restart["error"], "busy");
  EXPECT_TRUE(ran.empty());
  std::filesystem::remove(hold);
  t.join();
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(f.authCalls.load(), 1);
}

// The refusals before the plan runs, with the power hooks kept in memory (no root files).
TEST(PowerChangeRefusals, Table) {
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> setup;
    std::int64_t peer;
    std::vector<std::string> ids;
    std::size_t authLen;
    bool undo;
    std::string error, message, logPart;
  };
  const std::vector<Case> cases = {
      {"bootstrap", [](FakeSystem& f) { f.mode = "bootstrap"; }, kOwner, {"womp"}, 32, false, "bootstrap",
       "remote control is not set up yet", ""},
      {"no ids", nullptr, kOwner, {}, 32, false, "bad_request", "unknown power setting", ""},
      {"unknown id", nullptr, kOwner, {"hibernate"}, 32, false, "bad_request", "unknown power setting", ""},
      {"repeated id", nullptr, kOwner, {"womp", "womp"}, 32, false, "bad_request", "unknown power setting", ""},
      {"short auth", nullptr, kOwner, {"womp"}, 31, false, "bad_request", "authorization reference missing", ""},
      {"other user", nullptr, testing::kOther, {"womp"}, 32, false, "not_owner",
       "only the owner of remote control on this Mac can change its power settings", ""},
      {"owner changed", [](FakeSystem& f) { f.guidFile = std::string("other-guid"); }, kOwner, {}, 32, true,
       "not_owner", "only the owner of remote control on this Mac can change its power settings", ""},
      {"no right", [](FakeSystem& f) { f.ensureRightErr = "no polkit"; }, kOwner, {}, 32, true, "unavailable",
       "the administrator check is not available on this Mac",
       "event=power_refused uid=501 reason=authorization_right_unavailable"},
      {"denied", [](FakeSystem& f) { f.auth = AuthScript::Deny; }, kOwner, {"womp"}, 32, false, "not_authorized",
       "an administrator did not approve", "event=power_refused uid=501 err=\"authorization refused: OSStatus 1\""},
      {"timed out", [](FakeSystem& f) { f.auth = AuthScript::TimedOut; }, kOwner, {"womp"}, 32, false, "timeout",
       "no administrator answered in time", "event=power_refused uid=501 err=\"timed out after 5m0s\""},
      {"right changed", [](FakeSystem& f) { f.rightOKFailFrom = 2; }, kOwner, {"womp"}, 32, false,
       "not_authorized", "the administrator check changed while it was asked",
       "event=power_refused uid=501 reason=authorization_right_changed"},
  };
  for (const auto& c : cases) {
    FakeSystem f;
    f.setOwner(kOwner);
    if (c.setup) c.setup(f);
    int writes = 0, runs = 0;
    Deps d = f.deps();
    PowerDeps p;
    p.Run = [&runs](const std::string&, const std::vector<std::string>&) {
      ++runs;
      return platform::SysRunResult{"", "", 0};
    };
    p.ReadRecord = [] { return std::expected<std::optional<std::string>, std::string>(std::nullopt); };
    p.WriteRecord = [&writes](std::string_view) -> std::expected<void, std::string> {
      ++writes;
      return {};
    };
    p.RemoveRecord = [&writes]() -> std::expected<void, std::string> {
      ++writes;
      return {};
    };
    d.Power = p;
    Server s(std::move(d));
    const std::vector<std::uint8_t> auth(c.authLen, 7);
    const Reply r = s.PowerChange(base::Context::background(), testing::peer(c.peer), c.ids, auth, c.undo);
    EXPECT_FALSE(r.Ok) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_FALSE(r.Power) << c.name;
    EXPECT_EQ(writes + runs, 0) << c.name;
    if (!c.logPart.empty()) {
      EXPECT_EQ(f.log.count(c.logPart), 1u) << c.name;
    }
  }
}

TEST(PowerChangeRefusals, ClientGoneAfterApprovalAndRecordWriteFailure) {
  FakeSystem f;
  f.setOwner(kOwner);
  auto ctx = base::Context::withCancel(base::Context::background());
  Deps d = f.deps();
  // The client leaves while the administrator approves (seen at the second look at the
  // right, which follows the dialog).
  int rightLooks = 0;
  bool leave = true;
  d.RightOK = [&] {
    if (++rightLooks == 2 && leave) ctx->cancel();
    return true;
  };
  PowerDeps p;
  int runs = 0;
  p.Run = [&runs](const std::string&, const std::vector<std::string>& args) {
    ++runs;
    if (args.size() == 2 && args[0] == "-g") return platform::SysRunResult{"AC Power:\n womp 0\n", "", 0};
    return platform::SysRunResult{"", "", 0};
  };
  p.ReadRecord = [] { return std::expected<std::optional<std::string>, std::string>(std::nullopt); };
  p.WriteRecord = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk full"));
  };
  p.RemoveRecord = []() -> std::expected<void, std::string> { return {}; };
  d.Power = p;
  Server s(std::move(d));
  const std::vector<std::uint8_t> auth(32, 7);
  // The approval comes after the client left: it is not acted on.
  Reply r = s.PowerChange(ctx, testing::peer(kOwner), {"womp"}, auth, false);
  EXPECT_EQ(r.Error, "not_authorized");
  EXPECT_EQ(r.Message, "the client went away");
  EXPECT_EQ(runs, 0);

  leave = false;
  ASSERT_TRUE(testsupport::eventually([&] { return !s.authBusyFor(kOwner); }));
  r = s.PowerChange(base::Context::background(), testing::peer(kOwner), {"womp"}, auth, false);
  EXPECT_EQ(r.Error, "write_failed");
  EXPECT_EQ(r.Message, "disk full");
  EXPECT_FALSE(r.Power);
  EXPECT_EQ(f.log.count("event=power_record_write_failed err=\"disk full\""), 1u);
  EXPECT_EQ(runs, 2);  // the two reads before planning; no command ran
}

TEST(PowerChangeRefusals, NoHooksNoFeature) {
  FakeSystem f;
  f.setOwner(kOwner);
  Deps d = f.deps();
  d.Power = PowerDeps{};  // present but empty
  Server s(std::move(d));
  EXPECT_EQ(s.PowerStatus().Error, "unavailable");
  EXPECT_EQ(s.PowerChange(nullptr, testing::peer(kOwner), {"womp"}, testing::form(), false).Message,
            "power settings are not available in this build");
}

}  // namespace
}  // namespace mossgate::hostsys
