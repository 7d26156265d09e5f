// "run": the built daemon started as its supervisor starts it, against the harness
// relay and local ticket issuer, with a controller that opens shells through the relay
// and the real session keeper holding them.
#include "cmd/mossgate-host/cmd_run.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/deskhost/ownerpin/pin.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/store/status.h"
#include "pkg/termhost/runtime/test_paired_host.h"
#include "pkg/termhost/store/store.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "test/support/harness.h"
#include "test/support/node_peer.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testing::HostChild;
using testing::runHost;
using Clock = std::chrono::steady_clock;

constexpr const char* kOwnerKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kTicketSeed = "0707070707070707070707070707070707070707070707070707070707070707";
constexpr const char* kDevice = "4242424242";

using testsupport::readText;
using testsupport::writeText;

// Polls cond every 50 ms for up to limit.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class RunDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isRoot()) GTEST_SKIP() << "the daemon refuses root; runs as a normal user";
    fs::create_directories(state_);
    fs::permissions(state_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "host.log:\n%s\n", readText(state_ / "host.log").c_str());
      for (auto& d : daemons_)
        if (d) std::fprintf(stderr, "daemon stderr:\n%s\n", d->err().c_str());
    }
    for (auto& d : daemons_) {
      if (d && d->wait(0ms) < 0) {
        d->signal(SIGTERM);
        d->wait(30s);
      }
    }
    // A keeper of this directory goes with the test.
    (void)runHost({"keeper", "off", "--dir", state_.string()}, env());
    auto st = keeperStatus();
    if (st.contains("pid")) ::kill(st["pid"].get<int>(), SIGKILL);
  }

  HostChild::Env env() const {
    return {{"HOME", tmp_.str()},
            {"XDG_CONFIG_HOME", tmp_.str()},
            {"MOSSGATE_HOST_DIR", state_.string()},
            {"MOSSGATE_TEST_ROOT", (tmp_ / "root").string()},
            {"SHELL", "/bin/sh"},
            // No session bus: AI keys live in the key ring's file tier below HOME.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string()},
            {"LANG", std::nullopt}};
  }

  // The harness relay and a local issuer that signs a ticket on the first request.
  void startRelay() {
    auto h = testsupport::Harness::start(testsupport::HarnessOptions::relayDirect(kOwnerKey, kTicketSeed));
    ASSERT_TRUE(h) << h.error();
    h_ = std::move(*h);
    termhost::Config c;
    c.DeviceID = kDevice;
    c.Wallet = h_->owner();
    c.TicketPublicKey = h_->ticketPublicKey();
    c.IssuerURL = h_->url("issuer");
    ASSERT_TRUE(termhost::SaveConfig(state_.string(), c));
    ASSERT_TRUE(termhost::WriteOptIn(state_.string(), true));
  }

  HostChild& startDaemon(std::vector<std::string> extra = {"--log"}) {
    std::vector<std::string> args = {"run", "--dir", state_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    daemons_.push_back(std::make_unique<HostChild>(args, env()));
    EXPECT_TRUE(daemons_.back()->started());
    return *daemons_.back();
  }

  termhost::Status status() const { return termhost::ReadStatus(state_.string()).first; }

  // Waits for a "status.json" of daemon pid in the given state.
  bool waitStatus(pid_t pid, const std::string& state, std::chrono::milliseconds limit = 60s) {
    return eventually(
        [&] {
          auto s = status();
          return s.PID == pid && s.State == state;
        },
        limit);
  }

  Json keeperStatus() const {
    auto r = runHost({"keeper", "status", "--dir", state_.string(), "--json"}, env());
    auto j = base::parseJSON(r.out);
    return j && j->is_object() ? *j : Json::object();
  }
  int keeperShells() const { return keeperStatus().value("shells", 0); }

  std::string hostLog() const { return readText(state_ / "host.log"); }

  // A controller connected through the relay and authenticated as the owner.
  void connect(const std::string& c) {
    if (!peer_) {
      auto peer = testsupport::NodePeer::start("controller_cli.js", {"--serve"});
      ASSERT_TRUE(peer) << peer.error();
      peer_ = std::move(*peer);
    }
    auto id = termhost::LoadOrCreateIdentity(state_.string());
    ASSERT_TRUE(id) << id.error();
    ASSERT_FALSE(id->created);
    call({{"op", "connect"},
          {"c", c},
          {"relay", h_->url("relay")},
          {"device", kDevice},
          {"hostKey", id->identity.PublicB64()},
          {"handshake", true}});
    Json r = call({{"op", "auth"}, {"c", c}, {"ownerKey", kOwnerKey}, {"ticketSeed", kTicketSeed}});
    ASSERT_TRUE(r.contains("reply") && r["reply"].value("ok", false)) << base::marshalJSON(r);
  }
  Json call(Json req) {
    auto line = peer_->call(base::marshalJSON(req), 60s);
    if (!line) {
      ADD_FAILURE() << "controller: " << line.error();
      return Json::object();
    }
    auto j = base::parseJSON(*line);
    if (!j || !j->is_object() || !j->value("ok", false)) {
      ADD_FAILURE() << "controller: " << *line << " for " << base::marshalJSON(req);
      return Json::object();
    }
    return *j;
  }
  // Types a command into the shell and waits for its answer.
  void expectEcho(const std::string& c, std::uint32_t session, const std::string& word) {
    call({{"op", "input"}, {"c", c}, {"session", session}, {"data", "echo " + word + "-$((40+2))\n"}});
    Json out = call({{"op", "waitOutput"}, {"c", c}, {"session", session}, {"match", word + "-42"}});
    EXPECT_NE(out.value("output", "").find(word + "-42"), std::string::npos);
  }

  testsupport::TempDir tmp_;
  fs::path state_ = tmp_ / "state";
  std::unique_ptr<testsupport::Harness> h_;
  std::unique_ptr<testsupport::NodePeer> peer_;
  std::vector<std::unique_ptr<HostChild>> daemons_;
};

// The life of one daemon: online, a shell through the relay held by the keeper,
// "status.json" refreshed by the loop, and SIGTERM ending it and every shell.
TEST_F(RunDaemon, StopEndsTheDaemonAndEveryShell) {
  startRelay();
  HostChild& d = startDaemon();
  ASSERT_TRUE(waitStatus(d.pid(), "online")) << "status: " << readText(state_ / "status.json");

  connect("a");
  const auto session = call({{"op", "open"}, {"c", "a"}, {"name", "main"}}).value("session", 0u);
  ASSERT_NE(session, 0u);
  expectEcho("a", session, "first");
  EXPECT_TRUE(eventually([&] { return status().Shells == 1 && status().Sessions == 1; }));
  EXPECT_EQ(keeperShells(), 1);

  // The loop keeps writing: the record's time moves on.
  const std::string before = status().Updated;
  EXPECT_TRUE(eventually([&] { return status().Updated != before; }));

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(60s), 0);
  auto s = status();
  EXPECT_EQ(s.PID, d.pid());
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Shells, 0);
  EXPECT_EQ(keeperShells(), 0);

  const std::string log = hostLog();
  EXPECT_NE(log.find(" TermAudit event=start version=0.3.45 build=mossgate-host-development-build\n"),
            std::string::npos);
  EXPECT_NE(log.find(" TermAudit event=test_root_in_effect root=\"" + (tmp_ / "root").string() + "\"\n"),
            std::string::npos);
  EXPECT_NE(log.find(" TermAudit event=keeper_connected pid="), std::string::npos);
  // Only the package installation updates itself.
  EXPECT_NE(log.find(" TermAudit event=autoupdate_off reason=not_bundle\n"), std::string::npos);
  EXPECT_EQ(d.err(), "") << "with --log nothing goes to standard error";
}

// Attention rides every shell: the daemon serves "attn.sock" with a fresh hook token,
// a shell opened through the relay gets its socket and token, a real hook command run
// in it reaches the daemon (a forged token is refused there), and the stop removes the
// socket and the token file.
TEST_F(RunDaemon, ShellsGetTheAttentionSocketAndTheirHooksReachTheDaemon) {
  startRelay();
  HostChild& d = startDaemon();
  ASSERT_TRUE(waitStatus(d.pid(), "online"));
  const fs::path sock = state_ / "attn.sock";
  const fs::path token = state_ / "attn.hooktoken";
  ASSERT_TRUE(eventually([&] { return fs::is_socket(sock) && fs::exists(token); }));
  EXPECT_EQ(readText(token).size(), 33u);
  struct stat st {};
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  connect("a");
  const auto session = call({{"op", "open"}, {"c", "a"}, {"name", "agent"}}).value("session", 0u);
  ASSERT_NE(session, 0u);
  call({{"op", "input"},
        {"c", "a"},
        {"session", session},
        {"data", "case \"$MOSSGATE_ATTN_TOKEN\" in " + std::string(32, '?') +
                     ") echo \"tok-$MOSSGATE_ATTN_SOCK-$((40+2))\";; esac\n"}});
  Json out = call({{"op", "waitOutput"}, {"c", "a"}, {"session", session}, {"match", "-42"}});
  EXPECT_NE(out.value("output", "").find("tok-" + sock.string() + "-42"), std::string::npos)
      << out.value("output", "");

  const std::string payload = R"('{"session_id":"s","hook_event_name":"Stop"}')";
  const std::string hook = std::string("'") + MG_HOST_BINARY + "' hook --agent claude";
  call({{"op", "input"},
        {"c", "a"},
        {"session", session},
        {"data", "printf '%s' " + payload + " | " + hook + "; echo good-$((40+3))\n"}});
  out = call({{"op", "waitOutput"}, {"c", "a"}, {"session", session}, {"match", "good-43"}});
  call({{"op", "input"},
        {"c", "a"},
        {"session", session},
        {"data", "printf '%s' " + payload + " | MOSSGATE_ATTN_TOKEN=forged " + hook + "; echo bad-$((40+4))\n"}});
  out = call({{"op", "waitOutput"}, {"c", "a"}, {"session", session}, {"match", "bad-44"}});
  ASSERT_TRUE(eventually([&] { return hostLog().find("event=attn_hook_refused") != std::string::npos; }));
  const std::string log = hostLog();
  EXPECT_EQ(log.find("event=attn_hook_refused"), log.rfind("event=attn_hook_refused"))
      << "only the forged token is refused:\n" << log;
  EXPECT_NE(log.find("event=attn_hook_refused reason=token"), std::string::npos) << log;
  EXPECT_NE(log.find("event=attn_hooktoken\n"), std::string::npos);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(60s), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  EXPECT_FALSE(fs::exists(token));
}

// SIGUSR2 leaves the shells with the keeper; the next daemon adopts them and a
// controller finds its session, with what it typed before, where it left it.
TEST_F(RunDaemon, HandoverLeavesTheShellsForTheNextDaemon) {
  startRelay();
  HostChild& first = startDaemon();
  ASSERT_TRUE(waitStatus(first.pid(), "online"));
  connect("a");
  const auto session = call({{"op", "open"}, {"c", "a"}, {"name", "work"}}).value("session", 0u);
  ASSERT_NE(session, 0u);
  call({{"op", "input"}, {"c", "a"}, {"session", session}, {"data", "KEPT=still-here\n"}});
  expectEcho("a", session, "before");

  // The old daemon ends promptly: an update must not spend its supervisor's kill budget
  // waiting for the shells it handed over.
  const auto handed = std::chrono::steady_clock::now();
  first.signal(SIGUSR2);
  EXPECT_EQ(first.wait(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - handed, 5s);
  EXPECT_EQ(status().State, "stopped");
  EXPECT_EQ(status().Reason, "handoff");
  EXPECT_NE(hostLog().find("event=handoff_start keeper=true"), std::string::npos);
  EXPECT_EQ(keeperShells(), 1);

  HostChild& second = startDaemon();
  ASSERT_TRUE(waitStatus(second.pid(), "online"));
  EXPECT_NE(hostLog().find("event=keeper_adopted shells=1 offered=1"), std::string::npos);
  EXPECT_EQ(status().Shells, 1);

  connect("b");
  const auto again = call({{"op", "attach"}, {"c", "b"}, {"name", "work"}}).value("session", 0u);
  ASSERT_NE(again, 0u);
  call({{"op", "input"}, {"c", "b"}, {"session", again}, {"data", "echo \"$KEPT\"-$((1+1))\n"}});
  Json out = call({{"op", "waitOutput"}, {"c", "b"}, {"session", again}, {"match", "still-here-2"}});
  EXPECT_NE(out.value("output", "").find("still-here-2"), std::string::npos);

  second.signal(SIGINT);
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_EQ(keeperShells(), 0);
}

// With "record" on, the phone's session is recorded in the owner's home; a hand-over
// writes what the recorder held, and the next daemon's recordings page lists and serves
// the file to the phone (the adopted session itself is not recorded again).
TEST_F(RunDaemon, RecordingsReachThePhoneAndSurviveAHandover) {
  startRelay();
  termhost::AttnSettings on;
  on.Mode = "on";
  on.Record = true;
  ASSERT_TRUE(termhost::WriteAttnSettings(state_.string(), on));
  HostChild& first = startDaemon();
  ASSERT_TRUE(waitStatus(first.pid(), "online"));
  connect("a");
  EXPECT_NE(base::marshalJSON(call({{"op", "ping"}, {"c", "a"}})).find("attnrec=1"), std::string::npos);
  const auto session = call({{"op", "open"}, {"c", "a"}, {"name", "taped"}}).value("session", 0u);
  ASSERT_NE(session, 0u);
  expectEcho("a", session, "taped");
  first.signal(SIGUSR2);
  EXPECT_EQ(first.wait(60s), 0);

  const fs::path folder = tmp_ / ".mossgate-host" / "recordings";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string file = readText(files[0]);
  EXPECT_NE(file.find("taped-42"), std::string::npos) << file;
  EXPECT_NE(hostLog().find("event=attn_rec op=begin"), std::string::npos);

  HostChild& second = startDaemon();
  ASSERT_TRUE(waitStatus(second.pid(), "online"));
  connect("b");
  auto page = [&](const Json& req, int marker) {
    const std::string body = base::marshalJSON(req);
    std::string p(1, static_cast<char>(0x79));
    p += body;
    call({{"op", "attnFrame"}, {"c", "b"}, {"b64", base::encodeBase64(p, base::Base64::Std)}});
    return call({{"op", "attnNext"}, {"c", "b"}, {"marker", marker}, {"timeoutMs", 20000}});
  };
  Json list = page({{"v", 1}, {"req", "00112233445566aa"}, {"op", "list"}}, 0xF9);
  ASSERT_EQ(list["json"]["recs"].size(), 1u) << list;
  const Json item = list["json"]["recs"][0];
  EXPECT_EQ(item["id"], files[0].filename().string());
  EXPECT_EQ(item["title"], "taped");
  EXPECT_FALSE(item.contains("live")) << "the adopted session is not recorded again";
  Json chunk = page({{"v", 1}, {"req", "00112233445566aa"}, {"op", "get"}, {"id", item["id"]}}, 0xFA);
  auto raw = base::decodeBase64(chunk.value("b64", ""), base::Base64::Std);
  ASSERT_TRUE(raw && raw->size() >= 17) << chunk;
  const std::string data(raw->begin() + 17, raw->end());
  EXPECT_EQ(data, readText(files[0]));

  second.signal(SIGINT);
  EXPECT_EQ(second.wait(60s), 0);
}

// Computer use's settings from both front ends: a key stored by "ai key set" from a pipe
// shows in the phone's settings view, "ai on" reaches the daemon's switch, and a start
// without a desktop screen answers "no_screen".
TEST_F(RunDaemon, AICommandAndThePhoneShareSettingsAndKeys) {
  startRelay();
  termhost::AttnSettings on;
  on.Mode = "on";
  ASSERT_TRUE(termhost::WriteAttnSettings(state_.string(), on));
  HostChild& d = startDaemon();
  ASSERT_TRUE(waitStatus(d.pid(), "online"));
  connect("a");
  call({{"op", "attnSub"}, {"c", "a"}});
  auto aic = [&](Json req) {
    req["v"] = 1;
    req["req"] = "00112233445566aa";
    const std::string p = std::string(1, static_cast<char>(0x5c)) + base::marshalJSON(req);
    call({{"op", "attnFrame"}, {"c", "a"}, {"b64", base::encodeBase64(p, base::Base64::Std)}, {"session", 0}});
    return call({{"op", "attnNext"}, {"c", "a"}, {"marker", 0xdc}, {"timeoutMs", 20000}})["json"];
  };

  // The key from a pipe, as the owner pastes it.
  platform::RunRequest req;
  req.argv = {MG_HOST_BINARY, "ai", "key", "set", "--dir", state_.string()};
  std::vector<std::string> vars;
  for (const auto& [k, v] : env())
    if (v) vars.push_back(k + "=" + *v);
  if (const char* path = std::getenv("PATH")) vars.push_back(std::string("PATH=") + path);
  req.env = vars;
  req.input = "sk-ant-0123456789abcdefKEYS\n";
  req.combined = false;
  req.limit = 30s;
  auto set = platform::Run(req);
  ASSERT_EQ(set.exitCode, 0) << set.out << set.errOut;
  EXPECT_NE(set.out.find("key: set, ends with KEYS\n"), std::string::npos) << set.out;

  Json config = aic({{"op", "config"}});
  ASSERT_TRUE(config.value("ok", false)) << config;
  EXPECT_EQ(config["key"], (Json{{"set", true}, {"last4", "KEYS"}})) << config;
  EXPECT_EQ(config["keys"]["anthropic"], (Json{{"set", true}, {"last4", "KEYS"}}));
  EXPECT_EQ(config["enabled"], false);
  EXPECT_EQ(config.value("why", ""), "no_agent");

  const Json start = {{"op", "start"}, {"consent", 1}, {"text", "open the mail"}};
  EXPECT_EQ(aic(start).value("err", ""), "off");
  req.argv = {MG_HOST_BINARY, "ai", "on", "--dir", state_.string()};
  req.input.clear();
  auto turnedOn = platform::Run(req);
  ASSERT_EQ(turnedOn.exitCode, 0) << turnedOn.errOut;
  const auto since = Clock::now();
  std::string word;
  EXPECT_TRUE(eventually(
      [&] {
        word = aic(start).value("err", "");
        return word != "off";
      },
      10s));
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  RecordProperty("switch_seen_ms", static_cast<int>(seen.count()));
  EXPECT_EQ(word, "no_screen");
  EXPECT_NE(hostLog().find("event=aicu_refused rule=no_screen"), std::string::npos);

  d.signal(SIGINT);
  EXPECT_EQ(d.wait(60s), 0);
}

// The loop re-reads the opt-in: switching it off ends the relay sessions, switching it on
// brings the host back online.
TEST_F(RunDaemon, OptInSwitchIsFollowedByTheLoop) {
  startRelay();
  HostChild& d = startDaemon();
  ASSERT_TRUE(waitStatus(d.pid(), "online"));
  connect("a");
  const auto session = call({{"op", "open"}, {"c", "a"}, {"name", "main"}}).value("session", 0u);
  ASSERT_NE(session, 0u);
  ASSERT_TRUE(eventually([&] { return status().Sessions == 1; }));

  auto off = runHost({"disable", "--dir", state_.string()}, env());
  ASSERT_EQ(off.exit, 0) << off.err;
  EXPECT_TRUE(eventually([&] {
    auto s = status();
    return s.State == "blocked" && s.Reason == "opt_in_off" && s.Sessions == 0;
  })) << readText(state_ / "status.json");

  auto on = runHost({"enable", "--dir", state_.string()}, env());
  ASSERT_EQ(on.exit, 0) << on.err;
  EXPECT_TRUE(waitStatus(d.pid(), "online"));
}

// A device id written by a pairing ends the daemon within a loop, so that its supervisor
// starts it again; rewriting the same id, or removing the file, does not.
TEST_F(RunDaemon, NewDeviceIdStopsTheDaemon) {
  ASSERT_TRUE(termhost::SaveConfig(state_.string(), termhost::Config{}));
  HostChild& d = startDaemon();
  ASSERT_TRUE(waitStatus(d.pid(), "blocked"));

  auto twoTicksPass = [&] {
    for (int i = 0; i < 2; i++) {
      const std::string before = status().Updated;
      if (!eventually([&] { return status().Updated != before; })) return false;
    }
    return true;
  };
  ASSERT_TRUE(termhost::SaveConfig(state_.string(), termhost::Config{}));
  ASSERT_TRUE(twoTicksPass());
  fs::remove(state_ / "config.json");
  writeText(state_ / "config.json", "{not json");
  ASSERT_TRUE(twoTicksPass()) << "an unreadable config.json is no change";
  EXPECT_EQ(d.wait(0ms), -1) << "still running";

  termhost::Config paired;
  paired.DeviceID = kDevice;
  ASSERT_TRUE(termhost::SaveConfig(state_.string(), paired));
  EXPECT_EQ(d.wait(60s), 0);
  EXPECT_EQ(status().State, "stopped");
  EXPECT_EQ(status().Reason, "device_changed");
  EXPECT_NE(hostLog().find("event=device_changed restarting"), std::string::npos);
}

// Start-up ends early, before anything runs, on the machine's "disabled" marker, on an
// unreadable config.json and on a host.log that is not a regular file; an oversized
// host.log is moved aside first.
TEST_F(RunDaemon, StartUpRefusals) {
  const fs::path marker = tmp_ / "root" / "etc" / "mossgate-host" / "disabled";
  fs::create_directories(marker.parent_path());
  writeText(marker, "1\n");
  writeText(state_ / "config.json", "{not json");  // not even read
  auto off = runHost({"run", "--dir", state_.string(), "--log"}, env());
  EXPECT_EQ(off.exit, 0);
  EXPECT_EQ(off.err, "mossgate-host: remote control is switched off on this Mac (Mossgate settings)\n");
  EXPECT_FALSE(fs::exists(state_ / "host.log"));
  fs::remove(marker);

  auto bad = runHost({"run", "--dir", state_.string(), "--log"}, env());
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(bad.err.rfind("mossgate-host: ", 0), 0u) << bad.err;
  EXPECT_FALSE(fs::exists(state_ / "host.log"));

  fs::create_symlink(tmp_ / "elsewhere", state_ / "host.log");
  ASSERT_TRUE(termhost::SaveConfig(state_.string(), termhost::Config{}));
  auto link = runHost({"run", "--dir", state_.string(), "--log"}, env());
  EXPECT_EQ(link.exit, 1);
  EXPECT_EQ(link.err, "mossgate-host: " + (state_ / "host.log").string() + ": not a regular file\n");
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));
  fs::remove(state_ / "host.log");

  // A runtime that cannot be built ends the start right after the log is opened; the
  // keeper is off so that nothing is left running.
  writeText(state_ / "keeper_off", "1\n");
  termhost::Config badKey;
  badKey.TicketPublicKey = "not-a-key";
  ASSERT_TRUE(termhost::SaveConfig(state_.string(), badKey));
  for (std::size_t size : {std::size_t{10485760}, std::size_t{10485761}}) {
    SCOPED_TRACE(size);
    fs::remove(state_ / "host.log.1");
    writeText(state_ / "host.log", std::string(size, 'x'));
    auto r = runHost({"run", "--dir", state_.string(), "--log"}, env());
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "mossgate-host: config: ticketPublicKey invalid\n");
    const bool moved = size > 10485760;
    EXPECT_EQ(fs::exists(state_ / "host.log.1"), moved);
    const std::string log = hostLog();
    EXPECT_EQ(log.size() > size, !moved);
    EXPECT_NE(log.find("TermAudit event=keeper_off"), std::string::npos);
    if (moved) {
      EXPECT_EQ(fs::file_size(state_ / "host.log.1"), size);
    }
  }
}

// ---- Code terminals: root sets code mode up, the owner's daemon admits the code ----

// The program run as user pw (setpriv; directly when pw is null) with env over this
// process's environment, standard output and error into the file out; its pid.
pid_t spawnHostAs(const passwd* pw, const std::vector<std::string>& args, const HostChild::Env& env,
                  const fs::path& out) {
  std::vector<std::string> argv;
  if (pw)
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
            "--clear-groups"};
  argv.push_back(MG_HOST_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SetFreshSignals(attr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// The exit status of pid within limit; -1 when it did not end (it is then killed).
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Code mode set up by root beside a pin for the paired device, and the owner's daemon
// (mgtest) admitting a code client through the harness relay and Ky service. Runs as
// root: the pin and the switch must be root's.
class RunDaemonCode : public RunDaemon {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "root writes the owner pin and the code-mode switch";
    user_ = ::getpwnam("mgtest");
    if (!user_) GTEST_SKIP() << "no user mgtest";
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    for (const fs::path& d : {state_, home_}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
      ASSERT_EQ(::chown(d.c_str(), user_->pw_uid, user_->pw_gid), 0);
    }
    auto started = rig_.start();
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      if (::kill(pid, SIGTERM) == 0) waitExit(pid, 30s);
    }
    if (HasFailure()) {
      for (const auto& f : {"pair.out", "run.out", "root.out"})
        std::fprintf(stderr, "%s:\n%s\n", f, readText(tmp_ / f).c_str());
    }
    // The owner's keeper goes with the test.
    if (user_) (void)ranAs(user_, {"keeper", "off", "--dir", state_.string()});
    RunDaemon::TearDown();
  }

  HostChild::Env userEnv(const fs::path& dir) const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", home_.string()},
            {"MOSSGATE_HOST_DIR", dir.string()},
            {"MOSSGATE_TEST_ROOT", (tmp_ / "root").string()},
            {"SHELL", "/bin/sh"},
            {"LANG", std::nullopt}};
  }
  // Runs the program to its end as pw (root when null): exit status and output.
  testing::HostResult ranAs(const passwd* pw, const std::vector<std::string>& args, const fs::path& dir = {}) {
    const fs::path out = tmp_ / ("cmd." + std::to_string(++cmds_) + ".out");
    pid_t pid = spawnHostAs(pw, args, userEnv(dir.empty() ? state_ : dir), out);
    testing::HostResult r;
    if (pid < 0) return r;
    r.exit = waitExit(pid, 60s);
    r.out = readText(out);
    return r;
  }

  // Pairs the state directory dir with the harness owner as pw; the device id.
  std::string pairAs(const passwd* pw, const fs::path& dir) {
    std::vector<std::string> args = {"pair", "--dir", dir.string(), "--server", rig_.harness->url("ky"),
                                     "--hostname", "code-host", "--json", "--wait"};
    if (!pw) args.push_back("--allow-root");
    const fs::path out = tmp_ / "pair.out";
    fs::remove(out);
    pid_t pid = spawnHostAs(pw, args, userEnv(dir), out);
    EXPECT_GT(pid, 0);
    Json first;
    EXPECT_TRUE(eventually([&] {
      auto text = readText(out);
      auto nl = text.find('\n');
      if (nl == std::string::npos) return false;
      auto j = base::parseJSON(text.substr(0, nl));
      if (!j || !j->is_object()) return false;
      first = *j;
      return true;
    }));
    auto paired = rig_.harness->command(
        {{"cmd", "ky.pair"}, {"code", first.value("pairingCode", "")}, {"wallet", rig_.harness->owner()}});
    EXPECT_TRUE(paired) << paired.error();
    EXPECT_EQ(waitExit(pid, 60s), 0) << readText(out);
    std::vector<std::string> enable = {"enable", "--dir", dir.string()};
    if (!pw) enable.push_back("--allow-root");
    auto on = ranAs(pw, enable, dir);
    EXPECT_EQ(on.exit, 0) << on.out;
    return first.value("deviceId", "");
  }

  // A code client through the relay to the daemon of dir; the controller's answer.
  Json codeClient(const std::string& c, const fs::path& dir, const std::string& device, const std::string& code) {
    auto id = termhost::LoadOrCreateIdentity(dir.string());
    EXPECT_TRUE(id) << id.error();
    if (!id) return Json::object();
    EXPECT_FALSE(id->created);
    rig_.call({{"op", "connect"},
               {"c", c},
               {"relay", rig_.harness->url("relay")},
               {"device", device},
               {"hostKey", id->identity.PublicB64()},
               {"handshake", true}});
    return rig_.call({{"op", "codeAuth"}, {"c", c}, {"ticketSeed", termhost::kPairedTicketSeed}, {"code", code}});
  }

  bool online(pid_t pid, const fs::path& dir) {
    return eventually([&] {
      auto s = termhost::ReadStatus(dir.string()).first;
      return s.PID == pid && s.State == "online";
    });
  }

  const passwd* user_ = nullptr;
  fs::path home_ = tmp_ / "home";
  termhost::PairedHostRig rig_;
  std::vector<pid_t> pids_;
  int cmds_ = 0;
};

TEST_F(RunDaemonCode, TheCodeOpensAShellOfTheOwnerAsRoot) {
  const std::string device = pairAs(user_, state_);
  ASSERT_FALSE(device.empty());

  // Root: the owner pin for the paired device and owner, then code mode with terminals.
  const fs::path rootDir = tmp_ / "root" / fs::path(platform::kRootSupportDir).relative_path();
  fs::create_directories(rootDir);
  auto pin = deskhost::ownerpin::Encode(device, rig_.harness->owner());
  ASSERT_TRUE(pin) << pin.error();
  writeText(rootDir / std::string(deskhost::ownerpin::kPinFileName), *pin);
  auto on = ranAs(nullptr, {"code", "on", "--no-prompt"});
  ASSERT_EQ(on.exit, 0) << on.out;
  auto term = ranAs(nullptr, {"code", "terminal", "on"});
  ASSERT_EQ(term.exit, 0) << term.out;

  // The owner: a new code, the daemon, the code from "code show".
  auto rotated = ranAs(user_, {"code", "rotate", "--dir", state_.string()});
  ASSERT_EQ(rotated.exit, 0) << rotated.out;
  auto shown = ranAs(user_, {"code", "show", "--dir", state_.string()});
  ASSERT_EQ(shown.exit, 0) << shown.out;
  const std::string code(base::trimSpace(shown.out));
  EXPECT_EQ(code, base::trimSpace(rotated.out));

  auto status = ranAs(user_, {"code", "status", "--json", "--dir", state_.string()});
  ASSERT_EQ(status.exit, 0) << status.out;
  auto report = base::parseJSON(status.out);
  ASSERT_TRUE(report && report->is_object()) << status.out;
  EXPECT_TRUE(report->value("enabled", false)) << status.out;
  EXPECT_TRUE(report->value("terminal", false)) << status.out;
  EXPECT_EQ(report->value("deviceId", ""), device);

  const pid_t d = spawnHostAs(user_, {"run", "--dir", state_.string(), "--log"}, userEnv(state_), tmp_ / "run.out");
  ASSERT_GT(d, 0);
  pids_.push_back(d);
  ASSERT_TRUE(online(d, state_)) << readText(state_ / "status.json");

  Json r = codeClient("k", state_, device, code);
  ASSERT_TRUE(r.contains("reply") && r["reply"].value("ok", false)) << base::marshalJSON(r) << hostLog();
  const auto session = rig_.call({{"op", "open"}, {"c", "k"}, {"name", "code"}}).value("session", 0u);
  ASSERT_NE(session, 0u);
  rig_.call({{"op", "input"}, {"c", "k"}, {"session", session}, {"data", "echo uid=$(id -u)=\n"}});
  const std::string want = "uid=" + std::to_string(user_->pw_uid) + "=";
  Json out = rig_.call({{"op", "waitOutput"}, {"c", "k"}, {"session", session}, {"match", want}});
  EXPECT_NE(out.value("output", "").find(want), std::string::npos);

  ::kill(d, SIGTERM);
  EXPECT_EQ(waitExit(d, 60s), 0);
  pids_.clear();
  EXPECT_FALSE(fs::exists(state_ / "agent.sock")) << "the desktop side closed its socket";
}

TEST_F(RunDaemonCode, ADaemonRunAsRootRefusesCodeClientsAsRoot) {
  const fs::path dir = tmp_ / "rootstate";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::string device = pairAs(nullptr, dir);
  ASSERT_FALSE(device.empty());
  writeText(dir / "keeper_off", "1\n");
  const pid_t d = spawnHostAs(nullptr, {"run", "--dir", dir.string(), "--log", "--allow-root"}, userEnv(dir),
                              tmp_ / "root.out");
  ASSERT_GT(d, 0);
  pids_.push_back(d);
  ASSERT_TRUE(online(d, dir)) << readText(dir / "status.json");

  Json r = codeClient("r", dir, device, "Ab12cd34");
  EXPECT_FALSE(r.contains("reply") && r["reply"].value("ok", false)) << base::marshalJSON(r);
  EXPECT_TRUE(eventually([&] {
    return readText(dir / "host.log").find("event=auth_refused sid=") != std::string::npos &&
           readText(dir / "host.log").find(" reason=code_root") != std::string::npos;
  }, 30s)) << readText(dir / "host.log");
}

}  // namespace
}  // namespace mossgate::cmd
