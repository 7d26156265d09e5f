// Real coding agents end to end: the session manager with the attention feature (and
// stall supervision) behind a real connector on the harness relay, the harness
// controller as the owner's phone, hooks installed by `mossgate-host attn setup` into a
// temporary HOME, and the real agent CLIs from npm (test/harness/node_modules) running in
// a session opened by the phone, offline against the harness's fake model server.
//
// The agents' session logs written here are the fixtures under test/fixtures/agent_logs/:
// with MG_AGENT_LOGS_OUT set to a folder, each test copies its agent's logs there. With
// MG_AGENT_E2E_DEBUG set to a folder, a failed test leaves its temporary folder there.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/termhost/access/devices.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/serve.h"
#include "pkg/termhost/supervise/stall.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/relay/test_rig.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/harness.h"
#include "test/support/node_peer.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDevice = "48213380";

// Single-quoted for sh.
std::string shq(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// An agent's log also carries the agent's own built-in instructions, tool and helper
// descriptions: long texts that are the agent maker's, not ours, and of no use to the
// usage readers. Every string longer than kLogTextMax bytes is replaced by a note of its
// length; the structure, the numbers and the short texts (commands, replies, limits)
// stay as the agent wrote them.
constexpr std::size_t kLogTextMax = 200;

void shortenLogJson(Json& j) {
  if (j.is_string()) {
    const std::string& t = j.get_ref<const std::string&>();
    if (t.size() > kLogTextMax) j = "[" + std::to_string(t.size()) + " bytes of the agent's own text left out]";
  } else if (j.is_structured()) {
    for (Json& v : j) shortenLogJson(v);
  }
}

// A log with its long texts shortened: a whole JSON document, or JSON lines (a line that
// is not JSON stays as it is).
std::string shortenLog(const std::string& text) {
  auto dump = [](Json j) {
    shortenLogJson(j);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  if (auto whole = base::parseJSON(text); whole && whole->is_structured()) return dump(*whole) + "\n";
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = base::parseJSON(line);
    out += j ? dump(*j) : line;
    out += '\n';
  }
  return out;
}

class AgentE2E : public ::testing::Test {
 protected:
  // Starts everything for one agent CLI (its name in node_modules/.bin); skips when the
  // host program or the CLI is missing.
  void start(const std::string& agent) {
    agent_ = agent;
    bin_ = testsupport::hostProgram();
    if (bin_.empty()) GTEST_SKIP() << "the mossgate-host program is not built";
    cli_ = testsupport::harnessDir() / "node_modules" / ".bin" / agent;
    if (!fs::exists(cli_)) {
      if (std::getenv("CI")) FAIL() << cli_ << " is missing: scripts/setup.sh runs npm ci in test/harness";
      GTEST_SKIP() << cli_ << " is missing: the coding-agent CLIs are not installed (npm ci in test/harness)";
    }
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    state_ = root_ / "state";
    work_ = root_ / "work";
    // The agent's folder in HOME tells setup that the agent is installed.
    for (const fs::path& p : {home_ / ("." + agent), state_, work_}) fs::create_directories(p);
    fs::permissions(state_, fs::perms::owner_all, fs::perm_options::replace);
    for (auto [k, v] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
             {"HOME", home_.string()},
             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
             {"CODEX_HOME", (home_ / ".codex").string()},
             {"MOSSGATE_HOST_DIR", state_.string()},
             {"SHELL", "/bin/sh"},
             {"ENV", std::nullopt},
             {"CI", std::nullopt},
             {"TMUX", std::nullopt},
             {"TMUX_PANE", std::nullopt}})
      env_.push_back(std::make_unique<testsupport::ScopedEnv>(k, v));

    auto started = rig_.start({"model"});
    ASSERT_TRUE(started) << started.error();

    if (prepare_) prepare_();
    // The hooks, as the owner installs them.
    const std::string setup = shq(bin_) + " attn setup --allow-root --dir " + shq(state_.string()) +
                              " --agents " + agent + " >" + shq((root_ / "setup.out").string()) + " 2>&1";
    ASSERT_EQ(std::system(setup.c_str()), 0) << testsupport::readText(root_ / "setup.out");
    if (agent == "gemini") {
      // The usage switch with Gemini CLI's local telemetry file, as the owner turns it on.
      const std::string usage = shq(bin_) + " attn usage on --gemini-telemetry --allow-root --dir " +
                                shq(state_.string()) + " >" + shq((root_ / "usage.out").string()) + " 2>&1";
      ASSERT_EQ(std::system(usage.c_str()), 0) << testsupport::readText(root_ / "usage.out");
    }

    // The manager with the attention feature, stall supervision and its socket.
    sock_ = (state_ / "attn.sock").string();
    AttnConfig ac;
    ac.Tick = std::chrono::milliseconds(500);  // the screen is read for usage limits
    AttnCallouts co;
    co.reportKey = [owner = rig_.harness->owner()]() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = owner;
      return k;
    };
    auto stall = std::make_shared<AttnStall>();
    AttnStall::install(stall, co);
    feature_ = std::make_shared<AttnFeature>(ac, sock_, std::move(co));
    stall->bind(*feature_);
    // The manager's and the connector's lines (the config is moved into the manager).
    const auto audit = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      audit_ += std::string(l) + "\n";
    };
    ManagerConfig mc;
    mc.SpawnEnv = PTYEnvSpawner({"PS1=$ "});
    mc.Audit = audit;
    mc.Features = {feature_};
    manager_ = Manager::NewManager(std::move(mc));
    auto l = ListenAttnSocket(sock_);
    ASSERT_TRUE(l) << l.error();
    listener_ = std::move(*l);
    serve_ = std::thread([this] { ServeAttn(manager_, feature_, listener_.get()); });

    auto cc = rig_.connectorConfig(kDevice, manager_, &devices_);
    ASSERT_TRUE(cc) << cc.error();
    cc->Audit = audit;
    auto connected = rig_.connect(std::move(*cc));
    ASSERT_TRUE(connected) << connected.error();

    // The phone: connected through the relay, the owner, subscribed to the inbox, with
    // a session of its own.
    call({{"op", "connect"}, {"relay", rig_.harness->url("relay")}, {"device", kDevice}, {"hostKey", rig_.identity->PublicB64()}});
    Json r = call({{"op", "auth"}, {"ownerKey", kRigOwnerKey}, {"ticketSeed", kRigTicketSeed}});
    ASSERT_TRUE(r["reply"].value("ok", false)) << r;
    sid_ = call({{"op", "open"}, {"name", agent}, {"cols", 120}, {"rows", 40}}).value("session", 0u);
    ASSERT_NE(sid_, 0u);
    call({{"op", "attnSub"}});
  }

  void TearDown() override {
    if (HasFailure() && manager_ && feature_ && sid_ != 0) {
      // The end of the agent's screen, as the attention feature last saw it.
      std::lock_guard lk(manager_->mu());
      SessionPtr s = manager_->sessionLocked(sid_);
      const attnSess* a = s ? feature_->stateLocked(*s) : nullptr;
      if (a) std::fprintf(stderr, "screen tail:\n%s\n", Json(a->tail).dump().c_str());
    }
    if (const char* keep = std::getenv("MG_AGENT_E2E_DEBUG"); HasFailure() && keep && *keep) {
      // The agent's HOME, work folder and state directory, for a look after the run.
      std::error_code ec;
      const fs::path to = fs::path(keep) / agent_;
      fs::remove_all(to, ec);
      fs::copy(root_, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    if (sid_ != 0 && rig_.peer) {
      // The agent ends with its session (best effort: the phone may be gone already).
      (void)testsupport::controllerCall(*rig_.peer, {{"op", "input"}, {"session", sid_}, {"data", "\x03\x03"}},
                                        120s, false);
    }
    if (rig_.connector) rig_.connector->Stop();
    if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    if (serve_.joinable()) serve_.join();
    if (manager_) {
      manager_->Stop();
      manager_->WaitTasks(20s);
    }
    if (HasFailure()) {
      std::lock_guard lk(mu_);
      std::fprintf(stderr, "audit:\n%s", audit_.c_str());
      if (rig_.harness) {
        for (const Json& e : rig_.harness->events())
          if (e.value("ev", "").starts_with("model.")) std::fprintf(stderr, "%s\n", e.dump().c_str());
      }
    }
  }

  // Codex with a model provider that points at the fake, approvals on request and the
  // work folder trusted; written before the hooks are installed.
  void startCodex() {
    prepare_ = [this] {
      fs::create_directories(home_ / ".codex");
      testsupport::writeText(home_ / ".codex" / "config.toml",
                             "model = \"gpt-fake\"\nmodel_provider = \"fake\"\napproval_policy = \"on-request\"\n"
                             "sandbox_mode = \"read-only\"\ncheck_for_update_on_startup = false\n\n"
                             "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" + rig_.harness->url("model") +
                             "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n\n"
                             "[projects.\"" + work_.string() + "\"]\ntrust_level = \"trusted\"\n");
    };
    start("codex");
  }
  // Gemini CLI with its API-key sign-in chosen, usage statistics off and the work folder
  // trusted.
  void startGemini() {
    prepare_ = [this] {
      fs::create_directories(home_ / ".gemini");
      testsupport::writeText(home_ / ".gemini" / "settings.json",
                             Json{{"privacy", {{"usageStatisticsEnabled", false}}},
                                  {"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}}}
                                 .dump());
      testsupport::writeText(home_ / ".gemini" / "trustedFolders.json",
                             Json{{work_.string(), "TRUST_FOLDER"}}.dump());
    };
    start("gemini");
  }

  Json call(Json req, bool wantOK = true) { return rig_.call(req, wantOK, 120s); }

  Json model(Json cmd) {
    cmd["cmd"] = "model.mode";
    auto r = rig_.harness->command(std::move(cmd));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(Json());
  }
  void type(const std::string& text) { call({{"op", "input"}, {"session", sid_}, {"data", text}}); }
  // The count of the session's output bytes so far.
  std::int64_t outMark() {
    return call({{"op", "waitBytes"}, {"session", sid_}, {"count", 0}}).value("bytes", std::int64_t{0});
  }
  // Types a prompt into the agent's input line and sends it.
  void prompt(const std::string& text) {
    type(text);
    std::this_thread::sleep_for(300ms);
    type("\r");
  }
  // The same, for a prompt after a turn: an agent can drop the Enter while it still
  // winds the last turn down (Gemini CLI runs its end-of-turn hook, Codex redraws), so
  // until the model hears of the prompt (a request after mark), Enter is pressed again.
  // An Enter on a sent prompt's empty line does nothing, and no menu can be up before
  // the model's answer.
  void promptSent(const std::string& text, std::size_t mark) {
    prompt(text);
    for (int i = 0; i < 4; ++i) {
      // The agent's turn request carries its tools; side requests (titles) carry none.
      if (rig_.harness->waitEvent([](const Json& e) { return e.value("ev", "") == "model.request" && e.contains("tools") && e["tools"].is_array() && !e["tools"].empty(); }, 15s, mark))
        return;
      type("\r");
    }
  }
  // The next inbox item of this session of the kind, passing over the ids in seen.
  Json waitItem(const std::string& kind, bool answerable, std::chrono::milliseconds timeout = 90s) {
    Json req = {{"op", "attnWaitItem"}, {"sid", sid_}, {"kind", kind}, {"notAttn", seen_},
                {"timeoutMs", timeout.count()}};
    if (answerable) req["answerable"] = true;
    Json w = call(req);
    Json item = w.value("item", Json());
    if (item.is_object() && item.contains("attn")) seen_.push_back(item["attn"]);
    return item;
  }
  Json answer(const Json& item, const std::string& choice) {
    std::this_thread::sleep_for(1100ms);  // past the one-second guard against stray taps
    return call({{"op", "attnAnswer"}, {"sid", sid_}, {"attn", item["attn"]}, {"choice", choice}, {"rv", 4}});
  }
  // Answers a permission item that no hook waits on with a menu choice that the phone
  // types. Such an item ends once the agent's screen moves on (512 bytes of output), and
  // Gemini CLI's menu keeps drawing: an answer that comes too late ("stale") is typed as
  // plain input instead, as the phone's terminal view would.
  // The notification comes before the menu takes keys: the answer waits until the menu
  // shows in the output after from (outMark() before the prompt).
  void choose(const Json& item, const std::string& key, std::int64_t from) {
    Json shown = call({{"op", "waitOutput"}, {"session", sid_}, {"match", "Allow once"}, {"from", from},
                       {"timeoutMs", 60000}});
    EXPECT_NE(shown.value("output", "").find("Allow once"), std::string::npos) << "no menu";
    std::this_thread::sleep_for(500ms);
    Json r = call({{"op", "attnAnswer"}, {"sid", sid_}, {"attn", item["attn"]}, {"choice", "reply"}, {"text", key}});
    const Json res = r.value("result", Json::object());
    if (res.value("ok", false)) return;
    EXPECT_EQ(res.value("err", ""), "stale") << r;
    type(key + "\r");
  }
  // The model request that carried a tool result, after mark.
  std::optional<Json> toolResult(std::size_t mark, std::chrono::milliseconds timeout = 60s) {
    auto ev = rig_.harness->waitEvent([](const Json& e) { return e.value("ev", "") == "model.request" && e.contains("toolResult") && e["toolResult"].is_string(); },
                                  timeout, mark);
    if (!ev) return std::nullopt;
    return *ev;
  }
  // Copies the agent's session logs (files under from whose names start with prefix),
  // shortened, to MG_AGENT_LOGS_OUT/<agent>/, once one of them holds last (an agent writes its log
  // behind the screen; at most 10 s).
  void keepLogs(const fs::path& from, std::string_view prefix, std::string_view last) {
    const char* out = std::getenv("MG_AGENT_LOGS_OUT");
    if (!out || !*out || !fs::exists(from)) return;
    auto logs = [&] {
      std::vector<fs::path> v;
      for (const auto& e : fs::recursive_directory_iterator(from))
        if (e.is_regular_file() && e.path().filename().string().starts_with(prefix) &&
            (e.path().extension() == ".jsonl" || e.path().extension() == ".json" || e.path().extension() == ".log"))
          v.push_back(e.path());
      return v;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (bool found = false; !found && std::chrono::steady_clock::now() < until;) {
      for (const fs::path& p : logs()) found = found || testsupport::readText(p).find(last) != std::string::npos;
      if (!found) std::this_thread::sleep_for(200ms);
    }
    const fs::path to = fs::path(out) / agent_;
    fs::create_directories(to);
    for (const fs::path& p : logs()) {
      std::ofstream f(to / p.filename(), std::ios::binary | std::ios::trunc);
      f << shortenLog(testsupport::readText(p));
    }
  }
  // The environment every agent runs with: offline, no update checks, no telemetry, and
  // a proxy that refuses every connection for anything but the loopback fakes.
  std::string offlineEnv() const {
    return "env HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 "
           "http_proxy=http://127.0.0.1:9 NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost "
           "DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 TERM=xterm-256color ";
  }

  std::string agent_, bin_, sock_;
  fs::path cli_, root_, home_, state_, work_;
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  RelayRig rig_;
  DeviceStore devices_;
  std::shared_ptr<AttnFeature> feature_;
  std::shared_ptr<Manager> manager_;
  base::OwnedFd listener_;
  std::thread serve_;
  std::mutex mu_;
  std::string audit_;
  std::uint32_t sid_ = 0;
  Json seen_ = Json::array();
  std::function<void()> prepare_;  // the agent's own settings, before setup
};

// Claude Code asks for its shell tool through the PermissionRequest hook: the item
// reaches the phone with the command; approve runs it and its output reaches the model;
// deny does not run it; each turn ends in "done"; a usage-limit reply becomes a limit
// item with its reset time.
TEST_F(AgentE2E, ClaudeCodeAsksThePhoneToRunAShellCommand) {
  ASSERT_NO_FATAL_FAILURE(start("claude"));
  if (IsSkipped()) return;
  // A first run in a fresh HOME: onboarding done and the work folder trusted.
  testsupport::writeText(home_ / ".claude.json",
                         Json{{"hasCompletedOnboarding", true},
                              {"projects", {{work_.string(), {{"hasTrustDialogAccepted", true}}}}}}
                             .dump());
  model({{"mode", "tool"}, {"command", "echo allowed-ran > allowed.txt && cat allowed.txt"}});
  auto mark = rig_.harness->mark();
  type("cd " + shq(work_.string()) + " && " + offlineEnv() + "ANTHROPIC_BASE_URL=" + rig_.harness->url("model") +
       " ANTHROPIC_AUTH_TOKEN=fake-token CLAUDE_CODE_MAX_RETRIES=0 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 " +
       shq(cli_.string()) + " --permission-mode default 'run the command'\n");

  // Allow: the command runs and its output goes back to the model.
  Json item = waitItem("permission", true);
  ASSERT_TRUE(item.is_object()) << "no permission item";
  EXPECT_EQ(item["agent"], "claude") << item;
  EXPECT_NE(item.dump().find("allowed.txt"), std::string::npos) << item;
  EXPECT_EQ(answer(item, "approve")["result"], (Json{{"attn", item["attn"]}, {"ok", true}}));
  auto res = toolResult(mark);
  ASSERT_TRUE(res) << "the tool result did not reach the model";
  EXPECT_NE((*res)["toolResult"].get<std::string>().find("allowed-ran"), std::string::npos) << *res;
  EXPECT_EQ(testsupport::readText(work_ / "allowed.txt"), "allowed-ran\n");
  Json done = waitItem("done", false);
  ASSERT_TRUE(done.is_object()) << "the turn did not end in done";

  // Deny: the command does not run; the model hears of the refusal.
  model({{"command", "echo denied-ran > denied.txt && cat denied.txt"}});
  mark = rig_.harness->mark();
  promptSent("run it once more", mark);
  item = waitItem("permission", true);
  ASSERT_TRUE(item.is_object()) << "no second permission item";
  EXPECT_NE(item.dump().find("denied.txt"), std::string::npos) << item;
  EXPECT_EQ(answer(item, "deny")["result"], (Json{{"attn", item["attn"]}, {"ok", true}}));
  res = toolResult(mark);
  ASSERT_TRUE(res) << "the refusal did not reach the model";
  EXPECT_EQ((*res)["toolResult"].get<std::string>().find("denied-ran"), std::string::npos) << *res;
  EXPECT_FALSE(fs::exists(work_ / "denied.txt"));
  done = waitItem("done", false);
  ASSERT_TRUE(done.is_object()) << "the denied turn did not end in done";

  // A usage limit: Claude Code prints the limit text and reports it on StopFailure.
  model({{"mode", "limit"}});
  promptSent("and again", rig_.harness->mark());
  Json limit = waitItem("limit", false);
  ASSERT_TRUE(limit.is_object()) << "no limit item";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(limit.value("until", std::int64_t{0}), now + 3600) << limit;

  keepLogs(home_ / ".claude" / "projects", "", "usage limit reached");
}

// Codex (its own TUI, without the shared background server) asks through its
// PermissionRequest hook: the same answers from the phone; its usage-limit text on the
// screen becomes a limit item with the reset time it names.
TEST_F(AgentE2E, CodexAsksThePhoneToRunAShellCommand) {
  ASSERT_NO_FATAL_FAILURE(startCodex());
  if (IsSkipped()) return;
  model({{"mode", "tool"}, {"command", "echo allowed-ran > allowed.txt && cat allowed.txt"}});
  auto mark = rig_.harness->mark();
  type("cd " + shq(work_.string()) + " && " + offlineEnv() + shq(cli_.string()) +
       " --no-daemon --dangerously-bypass-hook-trust 'run the command'\n");

  Json item = waitItem("permission", true);
  ASSERT_TRUE(item.is_object()) << "no permission item";
  EXPECT_EQ(item["agent"], "codex") << item;
  EXPECT_NE(item.dump().find("allowed.txt"), std::string::npos) << item;
  EXPECT_EQ(answer(item, "approve")["result"], (Json{{"attn", item["attn"]}, {"ok", true}}));
  auto res = toolResult(mark);
  ASSERT_TRUE(res) << "the tool result did not reach the model";
  EXPECT_NE((*res)["toolResult"].get<std::string>().find("allowed-ran"), std::string::npos) << *res;
  EXPECT_EQ(testsupport::readText(work_ / "allowed.txt"), "allowed-ran\n");
  ASSERT_TRUE(waitItem("done", false).is_object()) << "the turn did not end in done";

  model({{"command", "echo denied-ran > denied.txt && cat denied.txt"}});
  mark = rig_.harness->mark();
  promptSent("run it once more", mark);
  item = waitItem("permission", true);
  ASSERT_TRUE(item.is_object()) << "no second permission item";
  EXPECT_NE(item.dump().find("denied.txt"), std::string::npos) << item;
  EXPECT_EQ(answer(item, "deny")["result"], (Json{{"attn", item["attn"]}, {"ok", true}}));
  res = toolResult(mark);
  ASSERT_TRUE(res) << "the refusal did not reach the model";
  EXPECT_EQ((*res)["toolResult"].get<std::string>().find("denied-ran"), std::string::npos) << *res;
  EXPECT_FALSE(fs::exists(work_ / "denied.txt"));
  ASSERT_TRUE(waitItem("done", false).is_object()) << "the denied turn did not end in done";

  model({{"mode", "limit"}});
  promptSent("and again", rig_.harness->mark());
  Json limit = waitItem("limit", false);
  ASSERT_TRUE(limit.is_object()) << "no limit item";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(limit.value("until", std::int64_t{0}), now + 3000) << limit;

  keepLogs(home_ / ".codex" / "sessions", "rollout-", "usage limit");
}

// Gemini CLI does not wait on a hook for its permission: its ToolPermission notification
// makes a permission item with the command, and the phone answers by typing the menu's
// choice (allow runs the command, "no" does not); the turn's end gives "done".
TEST_F(AgentE2E, GeminiCLIShowsItsShellCommandOnThePhone) {
  ASSERT_NO_FATAL_FAILURE(startGemini());
  if (IsSkipped()) return;
  model({{"mode", "tool"}, {"command", "echo allowed-ran > allowed.txt && cat allowed.txt"}});
  auto mark = rig_.harness->mark();
  std::int64_t shown = outMark();
  type("cd " + shq(work_.string()) + " && " + offlineEnv() + "GOOGLE_GEMINI_BASE_URL=" + rig_.harness->url("model") +
       " GEMINI_API_KEY=fake-key GEMINI_CLI_NO_RELAUNCH=1 " + shq(cli_.string()) +
       " -m gemini-2.5-flash -i 'run the command'\n");

  Json item = waitItem("permission", false);
  ASSERT_TRUE(item.is_object()) << "no permission item";
  EXPECT_EQ(item["agent"], "gemini") << item;
  EXPECT_NE(item.dump().find("allowed.txt"), std::string::npos) << "the command is missing: " << item;
  choose(item, "1", shown);
  auto res = toolResult(mark);
  ASSERT_TRUE(res) << "the tool result did not reach the model";
  EXPECT_NE((*res)["toolResult"].get<std::string>().find("allowed-ran"), std::string::npos) << *res;
  EXPECT_EQ(testsupport::readText(work_ / "allowed.txt"), "allowed-ran\n");
  ASSERT_TRUE(waitItem("done", false).is_object()) << "the turn did not end in done";

  // The menu's "no": the command does not run (Gemini CLI cancels the request, with no
  // hook at the end of that turn).
  model({{"command", "echo denied-ran > denied.txt && cat denied.txt"}});
  mark = rig_.harness->mark();
  shown = outMark();
  promptSent("run it once more", mark);
  item = waitItem("permission", false);
  ASSERT_TRUE(item.is_object()) << "no second permission item";
  EXPECT_NE(item.dump().find("denied.txt"), std::string::npos) << item;
  choose(item, "3", shown);
  EXPECT_FALSE(toolResult(mark, 5s)) << "a result reached the model";
  EXPECT_FALSE(fs::exists(work_ / "denied.txt"));

  // A usage limit: Gemini CLI shows its quota menu. It fires no hook for it, and its
  // limit line stands nine lines above the menu's end, beyond the lines the screen check
  // reads, so no limit item follows; the turn is kept for the session log.
  model({{"mode", "limit"}});
  promptSent("and again", rig_.harness->mark());
  Json limit = call({{"op", "waitOutput"}, {"session", sid_}, {"match", "Usage limit reached"}, {"timeoutMs", 60000}});
  EXPECT_NE(limit.value("output", "").find("Usage limit reached"), std::string::npos);

  keepLogs(home_ / ".gemini" / "tmp", "session-", "and again");
  // The telemetry file that the usage scanner reads: the answers' token counts.
  keepLogs(home_ / ".gemini", "mossgate-usage", "gemini_cli.api_response");
}

}  // namespace
}  // namespace mossgate::termhost
