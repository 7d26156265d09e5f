// "code": the built program run for real. The owner's sub-commands run as an ordinary
// user (the user mgtest when the tests run as root) on a temporary state directory; the
// root sub-commands and every case that needs a root-owned owner pin or switch run as
// root with the root support directory moved below a temporary test root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/mossgate-host/cmd_code.h"
#include "cmd/mossgate-host/cmd_test_support.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/deskhost/codemode/files.h"
#include "pkg/deskhost/ownerpin/pin.h"
#include "pkg/termhost/install/code_switch.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;
namespace codemode = deskhost::codemode;
namespace ownerpin = deskhost::ownerpin;
using testing::lines;
using testsupport::readText;
using testsupport::writeText;

constexpr std::string_view kDevice = "123456789";
const std::string kWallet = "0x" + std::string(40, 'a');
const std::string kNeedsRoot =
    ": needs root (an administrator decides who may connect with a code); use the Mossgate app, or sudo\n";
const std::string kShapeLine =
    "mossgate-host: the code must be 8-10 letters and digits with at least two of: lower case, upper case, "
    "digits\n";

struct Ran {
  int exit = -1;
  std::string out, err;
};

// This process's environment with the given entries set.
std::vector<std::string> environment(const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : set) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Runs the program with input on its standard input; as the given user when set.
Ran host(const std::vector<std::string>& args, const std::string& input = "",
         const std::map<std::string, std::string>& env = {}, const passwd* as = nullptr) {
  platform::RunRequest req;
  if (as)
    req.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(as->pw_uid), "--regid=" + std::to_string(as->pw_gid),
                "--clear-groups"};
  req.argv.push_back(MG_HOST_BINARY);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = environment(env);
  req.input = input;
  req.combined = false;
  req.limit = std::chrono::seconds(60);
  auto r = platform::Run(req);
  return {r.exitCode, r.out, r.errOut};
}

// Whether jq reads line as JSON and writes it back compactly as it stands.
void expectJQ(const std::string& line) {
  platform::RunRequest req;
  req.argv = {"jq", "-c", "."};
  req.input = line + "\n";
  req.combined = false;
  req.limit = std::chrono::seconds(30);
  auto r = platform::Run(req);
  EXPECT_EQ(r.exitCode, 0) << line << r.errOut;
  EXPECT_EQ(r.out, line + "\n");
}

// ---- the owner's sub-commands ----

class CodeUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isRoot()) {
      user_ = ::getpwnam("mgtest");
      if (!user_) GTEST_SKIP() << "no user mgtest";
      ASSERT_EQ(::chown(tmp_.str().c_str(), user_->pw_uid, user_->pw_gid), 0);
    }
  }
  Ran code(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "code");
    args.insert(args.end(), {"--dir", dir_});
    return host(args, input, {}, user_);
  }
  // Files this process wrote in the state directory go back to the user.
  void handBack() {
    if (!user_) return;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      ASSERT_EQ(::lchown(e.path().c_str(), user_->pw_uid, user_->pw_gid), 0);
  }
  Ran codeNoDir(std::vector<std::string> args) {
    args.insert(args.begin(), "code");
    return host(args, "", {}, user_);
  }

  testsupport::TempDir tmp_;
  const passwd* user_ = nullptr;
  std::string dir_ = (tmp_.path() / "state").string();
};

TEST_F(CodeUser, SetTakesOneLineFromStandardInput) {
  auto r = code({"set", "-"}, "Ab12cd34\r\nsecond line\n");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "code set\n");
  EXPECT_EQ(r.err, "");
  auto o = codemode::ReadOwner(dir_);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->Code, "Ab12cd34");
  EXPECT_FALSE(codemode::IsGenerated(dir_, o->Code));

  // Without a final line feed the code is taken as it is.
  r = code({"set", "-"}, "Zz98yy76");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(codemode::ReadOwner(dir_)->Code, "Zz98yy76");
}

TEST_F(CodeUser, SetRefusesCodesOfTheWrongShape) {
  ASSERT_EQ(code({"set", "-"}, "Ab12cd34\n").exit, 0);
  for (const std::string& bad : std::vector<std::string>{"Ab12cd3", "Ab12cd34Ef5", "abcdefgh", "12345678", "Ab12 cd34", "",
                                // more than one line's limit: cut at 64 bytes, still too long
                                std::string(100, 'a') + "B1"}) {
    SCOPED_TRACE(bad);
    auto r = code({"set", "-"}, bad + "\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kShapeLine);
  }
  EXPECT_EQ(codemode::ReadOwner(dir_)->Code, "Ab12cd34");
}

TEST_F(CodeUser, SetWantsTheCodeOnStandardInput) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"set", "x"}, {"set", "--json"}, {"set"}, {"set", "Ab12cd34"}}) {
    SCOPED_TRACE(args.back());
    auto r = code(args, "Ab12cd34\n");
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mossgate-host code set: give the code on stdin: mossgate-host code set -\n");
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "code.json"));
}

TEST_F(CodeUser, ShowCreatesACodeAndRotateEndsAPause) {
  auto shown = code({"show"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  ASSERT_EQ(shown.out.size(), 9u) << shown.out;
  const std::string first = shown.out.substr(0, 8);
  EXPECT_TRUE(codemode::IsGenerated(dir_, first));
  EXPECT_EQ(code({"show"}).out, shown.out);  // stays until rotated

  // Paused by the daemon after wrong codes.
  ASSERT_TRUE(codemode::Pause(dir_, "wrong codes", std::chrono::system_clock::from_time_t(1760000000), first));
  handBack();
  auto paused = code({"status"});
  EXPECT_NE(paused.out.find("code: PAUSED after too many wrong codes (mossgate-host code resume, or code rotate)\n"),
            std::string::npos)
      << paused.out;

  auto rotated = code({"rotate"});
  ASSERT_EQ(rotated.exit, 0) << rotated.err;
  ASSERT_EQ(rotated.out.size(), 9u);
  const std::string second = rotated.out.substr(0, 8);
  EXPECT_NE(second, first);
  auto o = codemode::ReadOwner(dir_);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Code, second);
  EXPECT_FALSE(o->Paused);
  EXPECT_EQ(o->PausedAt, 0);
  EXPECT_TRUE(codemode::IsGenerated(dir_, second));
  EXPECT_FALSE(codemode::IsGenerated(dir_, first));
}

TEST_F(CodeUser, ResumeNeedsACodeFile) {
  auto r = code({"resume"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mossgate-host: codemode: no file\n");

  ASSERT_EQ(code({"set", "-"}, "Ab12cd34\n").exit, 0);
  ASSERT_TRUE(codemode::Pause(dir_, "wrong codes", std::chrono::system_clock::now(), "Ab12cd34"));
  handBack();
  r = code({"resume"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "code connections resumed\n");
  auto o = codemode::ReadOwner(dir_);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Paused);
  EXPECT_EQ(o->Code, "Ab12cd34");
}

TEST_F(CodeUser, RotateEachTakesOnOrOff) {
  auto r = code({"rotate-each", "maybe"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, kCodeUsage);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "code.json"));

  r = code({"rotate-each", "on"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "a new code after each session: on\n");
  auto o = codemode::ReadOwner(dir_);
  ASSERT_TRUE(o) << o.error();  // a first code is drawn
  EXPECT_TRUE(o->RotateEach);
  EXPECT_EQ(o->Code.size(), 8u);
  EXPECT_NE(code({"status"}).out.find("a new code after each session: on\n"), std::string::npos);

  r = code({"rotate-each", "off"});
  EXPECT_EQ(r.out, "a new code after each session: off\n");
  EXPECT_FALSE(codemode::ReadOwner(dir_)->RotateEach);
  EXPECT_EQ(codemode::ReadOwner(dir_)->Code, o->Code);
}

TEST_F(CodeUser, RootSubCommandsNeedRootBeforeTheirValue) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"on"}, "mossgate-host code on" + kNeedsRoot},
      {{"on", "--no-prompt"}, "mossgate-host code on" + kNeedsRoot},
      {{"off"}, "mossgate-host code off" + kNeedsRoot},
      {{"prompt", "maybe"}, "mossgate-host code prompt" + kNeedsRoot},
      {{"prompt"}, "mossgate-host code prompt" + kNeedsRoot},
      {{"terminal", "on"}, "mossgate-host code terminal: needs root; use the Mossgate app (it asks for this "
                           "computer's password), or sudo\n"},
      {{"terminal", "maybe"}, "mossgate-host code terminal: needs root; use the Mossgate app (it asks for this "
                              "computer's password), or sudo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = codeNoDir(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CodeUser, WrongCallsPrintTheUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"status", "extra"}, {"show", "--bogus"}, {"rotate", "-"}}) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    auto r = args.empty() ? host({"code"}, "", {}, user_) : code(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(kCodeUsage)) << r.err;
  }
  EXPECT_EQ(kCodeUsage.substr(kCodeUsage.find('\n') + 1, 12), "       code ");
  auto help = code({"status", "-h"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.err.find("-no-prompt"), std::string::npos);
}

TEST_F(CodeUser, StatusWithoutSwitchOrCode) {
  auto r = code({"status", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  expectJQ(out[0]);
  EXPECT_NE(out[0].find("\"supported\":true"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("\"codeSet\":false"), std::string::npos) << out[0];

  r = code({"status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("code: not set yet (mossgate-host code rotate)\n"), std::string::npos) << r.out;
}

// ---- the display form and the report line, in-process ----

TEST(CodeSwitch, GroupsDeviceIDsInThrees) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"1", "1"},           {"123", "123"},           {"1234", "1 234"},
      {"123456", "123 456"}, {"1234567", "1 234 567"}, {"123456789", "123 456 789"},
      {"123456789012", "123 456 789 012"},
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(termhost::groupID(id), shown) << id;
}

TEST(CodeSwitch, ReportLineKeepsItsOrderAndLeavesOutEmptyKeys) {
  termhost::codeReport r;
  EXPECT_EQ(termhost::encodeCodeReport(r),
            R"({"supported":true,"enabled":false,"prompt":true,"switchOk":false,"codeSet":false,)"
            R"("rotateEach":false,"paused":false,"windowsTypable":false,"terminal":false})");
  r = {true, "123456789", true, false, true, "", true, true, true, 1760000000, true, true};
  const std::string full = termhost::encodeCodeReport(r);
  EXPECT_EQ(full, R"({"supported":true,"deviceId":"123456789","enabled":true,"prompt":false,"switchOk":true,)"
                  R"("codeSet":true,"rotateEach":true,"paused":true,"pausedAt":1760000000,"windowsTypable":true,)"
                  R"("terminal":true})");
  expectJQ(full);
}

// ---- root: the switch beside the owner pin ----

class CodeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs an effective user id of 0";
    ASSERT_EQ(::chmod(tmp_.str().c_str(), 0755), 0);
    if (!platform::testRoot()) GTEST_SKIP() << "root paths are not moved in this build";
    support_ = fs::path(platform::rootSupportDir());
    fs::create_directories(support_);
    ::chmod(support_.c_str(), 0755);
    pin_ = ownerpin::PinPath();
    sw_ = codemode::RootPath(pin_);
    ASSERT_EQ(fs::path(pin_).parent_path(), support_);
  }
  void writePin(std::string_view device, const std::string& wallet) {
    auto bytes = wallet.empty() ? ownerpin::EncodeUnowned(device) : ownerpin::Encode(device, wallet);
    ASSERT_TRUE(bytes);
    writeText(pin_, *bytes, 0644);
  }
  void writeSwitch(std::string_view device, bool enabled, bool prompt, bool term, mode_t mode = 0644) {
    writeText(sw_, codemode::EncodeSwitch(device, enabled, prompt, term).value(), mode);
  }
  std::optional<codemode::Switch> readSwitch() {
    auto s = codemode::ReadSwitch(sw_);
    if (!s) return std::nullopt;
    return *s;
  }
  Ran code(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "code");
    return host(args, input, {{std::string(platform::kTestRootEnv), tmp_.str()}});
  }
  Ran status(bool json) {
    std::vector<std::string> args = {"status", "--allow-root", "--dir", state_};
    if (json) args.push_back("--json");
    return code(args);
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv env_{std::string(platform::kTestRootEnv), tmp_.str()};
  fs::path support_;
  std::string pin_, sw_;
  std::string state_ = (tmp_.path() / "state").string();
};

TEST_F(CodeRoot, OnTerminalThenOffKeepTheTerminalAsRoot) {
  writePin(kDevice, kWallet);
  auto r = code({"on", "--no-prompt"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "connect with ID and code: on for device 123 456 789 (anyone with the code can control this "
            "computer's screen)\n");
  r = code({"terminal", "on"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "terminal with ID and code: on\n");
  EXPECT_EQ(readSwitch(), (codemode::Switch{std::string(kDevice), true, false, true}));
  struct stat st {};
  ASSERT_EQ(::lstat(sw_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);

  r = code({"off", "--no-prompt"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "connect with ID and code: off\n");
  EXPECT_EQ(readSwitch(), (codemode::Switch{std::string(kDevice), false, true, true}));

  // On with the prompt: the second line; the terminal stays.
  r = code({"on"});
  EXPECT_EQ(lines(r.out).size(), 2u);
  EXPECT_EQ(lines(r.out).at(1),
            "each connection is asked at the computer (no desktop session = every code connection is refused; use "
            "--no-prompt there)");
  EXPECT_EQ(readSwitch(), (codemode::Switch{std::string(kDevice), true, true, true}));
  r = code({"terminal", "off"});
  EXPECT_EQ(r.out, "terminal with ID and code: off\n");
  EXPECT_EQ(readSwitch(), (codemode::Switch{std::string(kDevice), true, true, false}));
  EXPECT_EQ(readText(sw_), codemode::EncodeSwitch(kDevice, true, true, false).value());  // no "term" key
}

TEST_F(CodeRoot, PromptOffWithoutASwitchAsRoot) {
  writePin(kDevice, "");
  auto r = code({"prompt", "off"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "connect with ID and code: off\n");
  EXPECT_EQ(readSwitch(), (codemode::Switch{std::string(kDevice), false, false, false}));

  r = code({"prompt", "maybe"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, kCodeUsage);
}

// A switch left for another device does not count on this one: changing the prompt
// must not turn code mode on for the pinned device.
TEST_F(CodeRoot, PromptDoesNotTakeOverAnotherDevicesSwitchAsRoot) {
  writePin(kDevice, kWallet);
  writeSwitch("987654321", true, false, true);
  auto r = code({"prompt", "on"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "connect with ID and code: off\n");
  EXPECT_EQ(readSwitch(), (codemode::Switch{std::string(kDevice), false, true, false}));

  // The pinned device's own switch keeps its state.
  writeSwitch(kDevice, true, true, true);
  r = code({"prompt", "off"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(readSwitch(), (codemode::Switch{std::string(kDevice), true, false, true}));
}

TEST_F(CodeRoot, NoSwitchIsWrittenWithoutAValidPinAsRoot) {
  const std::string old = codemode::EncodeSwitch("987654321", true, true, false).value();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string pinError;
  } cases[] = {
      {"no pin", [&] { fs::remove(pin_); }, std::string(ownerpin::kErrNoPin)},
      {"malformed", [&] { writeText(pin_, "{\"device_id\":\"12\",\"wallet\":\"\"}\n", 0644); },
       std::string(ownerpin::kErrMalformed)},
      {"group-writable", [&] { writePin(kDevice, kWallet), ::chmod(pin_.c_str(), 0664); },
       std::string(ownerpin::kErrUntrusted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    writeText(sw_, old, 0644);
    for (const auto& args : std::vector<std::vector<std::string>>{{"on"}, {"off"}, {"prompt", "on"}, {"terminal", "on"}}) {
      auto r = code(args);
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "mossgate-host: no valid owner pin (" + c.pinError + "): set up remote control first\n");
      EXPECT_EQ(readText(sw_), old);
    }
  }
}

TEST_F(CodeRoot, StatusWithoutPinOrSwitchAsRoot) {
  auto r = status(true);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"supported":true,"enabled":false,"prompt":true,"switchOk":false,"reason":"off","codeSet":false,)"
            R"("rotateEach":false,"paused":false,"windowsTypable":false,"terminal":false})"
            "\n");
  expectJQ(lines(r.out).at(0));
  EXPECT_FALSE(fs::exists(state_));  // status writes nothing

  // Without --allow-root the state directory is refused.
  auto refused = code({"status", "--dir", state_});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "mossgate-host: " + std::string(kRootRefusal) + "\n");
}

// The report for each state of pin and switch, through the program (JSON checked by jq)
// and in-process for the root supervisor (no state directory: no code fields).
TEST_F(CodeRoot, StatusJudgesPinAndSwitchAsRoot) {
  using R = termhost::codeReport;
  const std::string dev(kDevice);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    R want;
    std::string firstLine;
  } cases[] = {
      {"another device", [&] { writePin(kDevice, kWallet), writeSwitch("987654321", true, false, true); },
       R{true, dev, false, true, false, "switch_other_device"}, "connect with ID and code: off"},
      {"group-writable, no pin", [&] { fs::remove(pin_), writeSwitch(kDevice, true, false, false, 0664); },
       R{true, "", false, true, false, "switch_invalid"}, "connect with ID and code: off"},
      {"group-writable", [&] { writePin(kDevice, kWallet), writeSwitch(kDevice, true, false, false, 0664); },
       R{true, dev, false, true, false, "switch_invalid"}, "connect with ID and code: off"},
      {"malformed", [&] { writePin(kDevice, kWallet), writeText(sw_, "{\"device_id\":\"123456789\"}\n", 0644); },
       R{true, dev, false, true, false, "switch_invalid"}, "connect with ID and code: off"},
      {"no pin", [&] { fs::remove(pin_), writeSwitch(kDevice, true, false, false); },
       R{true, "", false, true, false, "no_owner_pin"}, "connect with ID and code: off"},
      {"off", [&] { writePin(kDevice, ""), writeSwitch(kDevice, false, false, true); },
       R{true, dev, false, false, true, "off", false, false, false, 0, false, true}, "connect with ID and code: off"},
      {"on", [&] { writePin(kDevice, kWallet), writeSwitch(kDevice, true, false, false); },
       R{true, dev, true, false, true, ""}, "connect with ID and code: on"},
      {"on with prompt", [&] { writePin(kDevice, kWallet), writeSwitch(kDevice, true, true, true); },
       R{true, dev, true, true, true, "", false, false, false, 0, false, true},
       "connect with ID and code: on (asks at the computer before each connection)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(termhost::codeStatus("", pin_), c.want);
    auto r = status(true);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, termhost::encodeCodeReport(c.want) + "\n");
    expectJQ(lines(r.out).at(0));
    r = status(false);
    auto text = lines(r.out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], c.firstLine);
    if (c.want.DeviceID.empty()) EXPECT_EQ(r.out.find("device ID"), std::string::npos);
    else EXPECT_EQ(text.at(1), "device ID: 123 456 789");
  }
}

TEST_F(CodeRoot, StatusReportsTheStoredCodeAsRoot) {
  writePin(kDevice, kWallet);
  writeSwitch(kDevice, true, false, false);
  const std::string windowsNote =
      "note: this code is longer than 10 characters, so it can't be typed on a Windows PC (set a new one: "
      "mossgate-host code rotate)";
  struct Case {
    std::string code;
    bool paused, rotateEach, typable;
    std::vector<std::string> text;  // the lines after the first two
  } cases[] = {
      {"Ab12cd34Ef5", false, false, false, {"code: set (mossgate-host code show)", windowsNote}},
      {"Ab12cd34Ef", false, false, true, {"code: set (mossgate-host code show)"}},
      {"Ab12cd34Ef56Gh78", true, true, false,
       {"code: PAUSED after too many wrong codes (mossgate-host code resume, or code rotate)", windowsNote,
        "a new code after each session: on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    codemode::Owner o;
    o.Code = c.code;
    o.Paused = c.paused;
    o.PausedAt = c.paused ? 1760000000 : 0;
    o.PausedWhy = c.paused ? "wrong codes" : "";
    o.RotateEach = c.rotateEach;
    ASSERT_TRUE(codemode::WriteOwner(state_, o));
    termhost::codeReport want{true, std::string(kDevice), true, false, true, ""};
    want.CodeSet = true;
    want.RotateEach = c.rotateEach;
    want.Paused = c.paused;
    want.PausedAt = o.PausedAt;
    want.WindowsTypable = c.typable;
    auto r = status(true);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, termhost::encodeCodeReport(want) + "\n");
    expectJQ(lines(r.out).at(0));
    auto text = lines(status(false).out);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(text.begin() + 2, text.end()), c.text);
  }
  // The root supervisor's call without a directory leaves the code out.
  EXPECT_FALSE(termhost::codeStatus("", pin_).CodeSet);
}

TEST_F(CodeRoot, SetupOffersTheTerminalUntilTheOwnerDecidedAsRoot) {
  EXPECT_TRUE(termhost::setupTermValue(pin_));
  ASSERT_TRUE(termhost::markTermDecided(pin_));
  const fs::path marker = support_ / "code_term_decided";
  EXPECT_EQ(readText(marker), "1\n");
  struct stat st {};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(termhost::setupTermValue(pin_));

  // A readable switch answers, for whichever device it names.
  writeSwitch("987654321", false, true, true);
  EXPECT_TRUE(termhost::setupTermValue(pin_));
  writeSwitch(kDevice, true, true, false);
  EXPECT_FALSE(termhost::setupTermValue(pin_));

  // Without the marker: an untrusted switch offers no terminal, a missing one does.
  fs::remove(marker);
  writeSwitch(kDevice, true, true, true, 0666);
  EXPECT_FALSE(termhost::setupTermValue(pin_));
  fs::remove(sw_);
  EXPECT_TRUE(termhost::setupTermValue(pin_));
}

TEST_F(CodeRoot, SwitchWritesRefuseALinkedFileAsRoot) {
  writePin(kDevice, kWallet);
  writeText(tmp_.path() / "elsewhere", "keep", 0644);
  fs::create_symlink(tmp_.path() / "elsewhere", sw_);
  auto r = code({"on"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "mossgate-host: " + sw_ + ": is a symlink, refusing\n");
  EXPECT_EQ(readText(tmp_.path() / "elsewhere"), "keep");
}

}  // namespace
}  // namespace mossgate::cmd
