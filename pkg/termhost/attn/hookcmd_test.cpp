#include "pkg/termhost/attn/hookcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/hookcmd_test_daemon.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes to a reader that has gone fail with EPIPE instead of ending the test program.
const bool kPipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Replies to any event with {"ok":true}.
testing::FakeDaemon::Serve replyOK() {
  return [](int fd, AttnLineReader&) { testing::sendText(fd, "{\"ok\":true}\n"); };
}

std::function<std::string(std::string_view)> envFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string run(HookOptions opts) {
  std::string out;
  EXPECT_EQ(RunHook([&](std::string_view s) { out += s; }, std::move(opts)), 0);
  return out;
}

// A pipe whose read end carries text and is then closed for writing.
struct Pipe {
  int r = -1, w = -1;
  explicit Pipe(const std::string& text, bool close = true) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = p[0];
    w = p[1];
    ::fcntl(w, F_SETPIPE_SZ, 1 << 20);
    writer = std::thread([this, text, close] {
      std::size_t off = 0;
      while (off < text.size()) {
        ssize_t n = ::write(w, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      written = off;
      if (close) closeWrite();
    });
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() {
    ::close(r);  // a writer still blocked sees EPIPE
    if (writer.joinable()) writer.join();
    closeWrite();
  }
  std::thread writer;
  std::size_t written = 0;
};

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = (tmp_ / "attn.sock").string();
  }
  // The options of an agent in a managed session.
  HookOptions managed(std::string agent = "claude") {
    HookOptions o;
    o.Agent = std::move(agent);
    o.Env = envFrom({{"MOSSGATE_ATTN_SOCK", sock_},
                     {"MOSSGATE_ATTN_TOKEN", "tok-1"},
                     {"MOSSGATE_TERM_SESSION", "main"}});
    o.Alive = [] { return true; };
    return o;
  }
  // The options of an external agent whose state directory holds a hook token.
  HookOptions external(std::string agent = "claude") {
    testsupport::writeText(tmp_ / std::string(kAttnHookTokenFile), std::string(kToken) + "\n",
                           0600);
    HookOptions o;
    o.Agent = std::move(agent);
    o.Dir = tmp_.str();
    o.Env = envFrom({{"PWD", "/home/me/proj"}});
    o.Ppid = [] { return 4242; };
    o.Tmux = [] { return std::string("never"); };
    o.TTY = [] { return std::unique_ptr<TTYProbe>(); };
    o.Alive = [] { return true; };
    o.AgentPid = [] { return 77; };
    return o;
  }

  testsupport::TempDir tmp_;
  std::string sock_;
};

TEST_F(HookTest, ManagedEventCarriesTheSessionAndItsToken) {
  testing::FakeDaemon d(sock_, replyOK());
  auto o = managed();
  o.Args = {R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)"
            R"("tool_input":{"command":"ls -l"},"message":"hi","cwd":"/x"})"};
  EXPECT_EQ(run(o), "");
  ASSERT_EQ(d.lines().size(), 1u);
  EXPECT_EQ(d.lines()[0],
            R"({"v":1,"session":"main","token":"tok-1","agent":"claude","event":"PreToolUse",)"
            R"("tool":"Bash","detail":"│ ls -l","msg":"hi","detail_len":9,"detail_lines":1,)"
            R"("msg_len":2})"
            "\n");
}

TEST_F(HookTest, OneEmptySessionVariableMakesTheAgentExternal) {
  testing::FakeDaemon d(sock_, replyOK());
  auto o = external("codex");
  o.Env = envFrom({{"MOSSGATE_ATTN_SOCK", sock_},
                   {"MOSSGATE_ATTN_TOKEN", ""},
                   {"MOSSGATE_TERM_SESSION", "main"},
                   {"PWD", "/home/me/proj/"}});
  o.Event = "Stop";
  EXPECT_EQ(run(o), "");
  ASSERT_EQ(d.lines().size(), 1u);
  std::string key = std::string("cwd:/home/me/proj/") + '\0' + "4242";
  EXPECT_EQ(d.lines()[0],
            R"({"v":1,"session":"","token":")" + std::string(kToken) +
                R"(","agent":"codex","event":"Stop","ext":true,"key":"cwd:/home/me/proj/\u0000)"
                R"(4242","label":"proj","cwd":"/home/me/proj/"})"
                "\n");
  auto ev = decodeHookEvent(d.lines()[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Key, key);
}

TEST_F(HookTest, ExternalWithoutUsableTokenSendsNothing) {
  testing::FakeDaemon d(sock_, replyOK());
  auto o = external();
  o.Event = "Stop";
  // No file; a file readable by others; a directory readable by others.
  ::unlink((tmp_ / std::string(kAttnHookTokenFile)).c_str());
  run(o);
  testsupport::writeText(tmp_ / std::string(kAttnHookTokenFile), std::string(kToken), 0640);
  run(o);
  ::chmod((tmp_ / std::string(kAttnHookTokenFile)).c_str(), 0600);
  ::chmod(tmp_.path().c_str(), 0755);
  run(o);
  ::chmod(tmp_.path().c_str(), 0700);
  o.Dir = "";
  run(o);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(d.lines().empty());
}

TEST_F(HookTest, NotificationArgumentWinsOverStandardInput) {
  testing::FakeDaemon d(sock_, replyOK());
  Pipe in(R"({"hook_event_name":"Stop","session_id":"from-stdin"})");
  auto o = external("codex");
  o.Stdin = in.r;
  o.Args = {"extra", R"(  {"type":"agent-turn-complete","thread-id":"t-9",)"
                     R"("last-assistant-message":"All done.","cwd":"/w/app"}  )"};
  run(o);
  ASSERT_EQ(d.lines().size(), 1u);
  auto ev = decodeHookEvent(d.lines()[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Event, "agent-turn-complete");
  EXPECT_EQ(ev->Msg, "All done.");
  EXPECT_EQ(ev->MsgLen, 9);
  EXPECT_EQ(ev->Key, "sid:t-9");
  EXPECT_EQ(ev->Label, "app");
  EXPECT_EQ(ev->Cwd, "/w/app");
}

TEST_F(HookTest, AiderWithoutPayloadIsNotify) {
  testing::FakeDaemon d(sock_, replyOK());
  auto o = managed("aider");
  run(o);
  ASSERT_EQ(d.lines().size(), 1u);
  auto ev = decodeHookEvent(d.lines()[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Event, "notify");
  EXPECT_EQ(ev->Agent, "aider");
}

TEST_F(HookTest, ValidPayloadWithOddMembersIsStillSent) {
  // Valid JSON is decoded as far as it fits: a member of another type is left empty, and
  // a payload that is not an object gives no fields at all; neither is salvaged.
  testing::FakeDaemon d(sock_, replyOK());
  auto o = managed();
  o.Args = {R"({"hook_event_name":"Stop","message":{"text":"x"},"tool_name":"Bash"})"};
  run(o);
  o.Args = {"[1, 2]"};
  run(o);
  ASSERT_EQ(d.lines().size(), 2u);
  auto stop = decodeHookEvent(d.lines()[0]);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->Event, "Stop");
  EXPECT_EQ(stop->Tool, "Bash");
  EXPECT_EQ(stop->Msg, "");
  auto notify = decodeHookEvent(d.lines()[1]);
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->Event, "notify");
}

TEST_F(HookTest, OversizePayloadIsSalvagedOnlyForToolResults) {
  testing::FakeDaemon d(sock_, replyOK());
  const std::string pad(2 << 20, 'x');
  auto payload = [&](std::string_view event) {
    return R"({"session_id":"s1","cwd":"/w","hook_event_name":")" + std::string(event) +
           R"(","tool_name":"Read","tool_input":{"file_path":")" + pad + "\"}}";
  };
  {
    Pipe in(payload("PostToolUse"));
    auto o = managed();
    o.Stdin = in.r;
    run(o);
    EXPECT_EQ(in.written, payload("PostToolUse").size());  // the rest was read and dropped
  }
  ASSERT_EQ(d.lines().size(), 1u);
  EXPECT_EQ(d.lines()[0],
            R"({"v":1,"session":"main","token":"tok-1","agent":"claude","event":"PostToolUse",)"
            R"("tool":"Read"})"
            "\n");
  {
    Pipe in(payload("PermissionRequest"));
    auto o = managed();
    o.Stdin = in.r;
    run(o);  // dropped: nothing sent
  }
  EXPECT_EQ(d.lines().size(), 1u);
  {
    Pipe in(payload("PermissionRequest"));
    auto o = managed();
    o.Stdin = in.r;
    o.Event = "Notification";
    run(o);
  }
  ASSERT_EQ(d.lines().size(), 2u);
  EXPECT_EQ(decodeHookEvent(d.lines()[1])->Event, "Notification");
}

TEST_F(HookTest, LongDetailIsCutOnACharacterAndKeepsItsLength) {
  testing::FakeDaemon d(sock_, replyOK());
  // A tool input that is not an object is the detail as it stands: 9000 bytes.
  std::string input = "\"";
  for (int i = 0; i < 4499; i++) input += "\xc3\xa9";
  input += "\"";
  ASSERT_EQ(input.size(), 9000u);
  auto o = managed();
  o.Args = {R"({"hook_event_name":"PreToolUse","tool_name":"X","tool_input":)" + input + "}"};
  run(o);
  ASSERT_EQ(d.lines().size(), 1u);
  auto ev = decodeHookEvent(d.lines()[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->DetailLen, 9000);
  EXPECT_EQ(ev->DetailLines, 1);
  EXPECT_EQ(ev->Detail.size(), 8191u);  // byte 8192 would split a character
  EXPECT_EQ(ev->Detail, input.substr(0, 8191));
}

// Gemini CLI's permission notification names its shell command in "details", with no
// tool name or input: the command becomes the detail. Other "details" add nothing, and
// a payload with a tool input keeps that input's detail.
TEST_F(HookTest, GeminiPermissionNotificationCarriesItsCommand) {
  testing::FakeDaemon d(sock_, replyOK());
  const std::string head = R"({"hook_event_name":"Notification","notification_type":"ToolPermission",)"
                           R"("message":"Tool Confirm Shell Command requires execution",)";
  struct {
    std::string rest, detail;
  } cases[] = {
      {R"("details":{"type":"exec","title":"Confirm Shell Command","command":"rm -rf build","rootCommand":"rm"}})",
       "\u2502 rm -rf build"},
      {R"("details":{"type":"edit","fileName":"a.txt"}})", ""},
      {R"("details":{"type":"exec","command":7}})", ""},
      {R"("details":"exec"})", ""},
      {R"("tool_name":"Bash","tool_input":{"command":"ls"},"details":{"type":"exec","command":"rm x"}})",
       "\u2502 ls"},
  };
  for (const auto& c : cases) {
    auto o = managed("gemini");
    o.Args = {head + c.rest};
    run(o);
    ASSERT_FALSE(d.lines().empty());
    auto ev = decodeHookEvent(d.lines().back());
    ASSERT_TRUE(ev) << c.rest;
    EXPECT_EQ(ev->Event, "Notification");
    EXPECT_EQ(ev->NType, "ToolPermission");
    EXPECT_EQ(ev->Detail, c.detail) << c.rest;
    EXPECT_EQ(ev->DetailLen, static_cast<std::int64_t>(c.detail.size())) << c.rest;
  }
}

TEST_F(HookTest, StopFailureErrorClassAndMessage) {
  testing::FakeDaemon d(sock_, replyOK());
  const std::string msg(400, 'm');
  for (const auto& [error, want] : std::vector<std::pair<std::string, std::string>>{
           {"rate_limit-1.x", "rate_limit-1.x"},
           {"rate limit", ""},
           {std::string(65, 'a'), ""},
           {std::string(64, 'a'), std::string(64, 'a')}}) {
    auto o = managed();
    o.Args = {R"({"hook_event_name":"StopFailure","error":")" + error +
              R"(","last_assistant_message":")" + msg + "\"}"};
    run(o);
    auto ev = decodeHookEvent(d.lines().back());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->ErrType, want) << error;
    EXPECT_EQ(ev->Msg, msg.substr(0, 300));
    EXPECT_EQ(ev->MsgLen, 400);
  }
}

TEST_F(HookTest, PermissionDecisionLines) {
  EXPECT_EQ(kHookAllowLine.size(), 93u);
  EXPECT_EQ(kHookDenyLine.size(), 125u);
  struct Case {
    std::string reply;  // written after the event; "close" hangs up
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"ok\":true,\"decision\":\"allow\"}\n", std::string(kHookAllowLine)},
           {"{\"decision\":\"deny\"}\n", std::string(kHookDenyLine)},
           {"{\"decision\":\"\"}\n", ""},
           {"{\"decision\":\"Allow\"}\n", ""},
           {"{\"decision\":true}\n", ""},
           {"{\"ok\":false,\"err\":\"token\"}\n", ""},
           {"not json\n", ""},
           {"{\"decision\":\"allow\"}", std::string(kHookAllowLine)},  // then EOF
           {"close", ""},
       }) {
    SCOPED_TRACE(c.reply);
    testing::FakeDaemon d(sock_, [&](int fd, AttnLineReader&) {
      if (c.reply != "close") testing::sendText(fd, c.reply);
    });
    auto o = managed();
    o.Args = {R"({"hook_event_name":"PermissionRequest","tool_name":"Bash",)"
              R"("tool_input":{"command":"rm -rf build"}})"};
    EXPECT_EQ(run(o), c.out);
    ASSERT_EQ(d.lines().size(), 1u);
    auto ev = decodeHookEvent(d.lines()[0]);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Event, "PermissionRequest");
    EXPECT_EQ(ev->Detail, "\u2502 rm -rf build");
  }
  // Gemini does not wait on a permission request: its reply is read and ignored.
  testing::FakeDaemon d(sock_, [](int fd, AttnLineReader&) { testing::sendText(fd, "{\"decision\":\"allow\"}\n"); });
  auto o = managed("gemini");
  o.Event = "PermissionRequest";
  EXPECT_EQ(run(o), "");
}

TEST_F(HookTest, LongWaitEndsWithTheDaemonsEmptyDecision) {
  testing::FakeDaemon d(sock_, [](int fd, AttnLineReader&) {
    std::this_thread::sleep_for(100ms);
    testing::sendText(fd, "{\"ok\":true,\"decision\":\"\"}\n");
  });
  auto o = managed();
  o.Event = "PermissionRequest";
  o.Wait = 300s;
  const auto start = Clock::now();
  EXPECT_EQ(run(o), "");
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(HookTest, FailuresEndQuietly) {
  auto noEnv = managed();
  noEnv.Env = nullptr;
  noEnv.Event = "Stop";
  EXPECT_EQ(run(noEnv), "");

  // No daemon listening; a refused dial.
  auto o = managed();
  o.Event = "PermissionRequest";
  EXPECT_EQ(run(o), "");
  o.Dial = [](const std::string&, std::chrono::nanoseconds) {
    return std::expected<base::OwnedFd, std::string>(std::unexpected("connection refused"));
  };
  EXPECT_EQ(run(o), "");

  testing::FakeDaemon d(sock_, replyOK());
  for (const std::string& payload :
       {std::string("garbage"), std::string("[1,2"), std::string(R"({"tool_name":"Bash",)"),
        std::string(R"({"hook_event_name":"NoSuchEvent"})"),
        std::string(R"({"hook_event_name":"Notification","notification_type":"weird"})")}) {
    auto p = managed();
    Pipe in(payload);
    p.Stdin = in.r;
    EXPECT_EQ(run(p), "") << payload;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(d.lines().empty());
}

TEST_F(HookTest, SilentDaemonCostsTheReplyWaitOnly) {
  testing::FakeDaemon d(sock_, [](int, AttnLineReader& r) {
    r.setDeadline(Clock::now() + 5s);
    (void)readLine(r, 100);  // never replies; waits for the hook to hang up
  });
  auto o = managed();
  o.Event = "Stop";
  const auto start = Clock::now();
  EXPECT_EQ(run(o), "");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4500ms);
}

TEST_F(HookTest, SlowPayloadIsSentWithoutIt) {
  testing::FakeDaemon d(sock_, replyOK());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "{\"hook_event_name\":", 19), 19);  // and never ends
  EXPECT_EQ(readHookPayload({}, p[0], 200ms), "");
  auto o = managed();
  o.Stdin = p[0];
  run(o);  // the full three seconds
  ASSERT_EQ(d.lines().size(), 1u);
  EXPECT_EQ(decodeHookEvent(d.lines()[0])->Event, "notify");
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(HookTest, ExternalWaitSamplesTheTerminal) {
  testing::FakeDaemon d(sock_, [](int fd, AttnLineReader&) { testing::sendText(fd, "{\"decision\":\"allow\"}\n"); });
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  auto o = external();
  o.Event = "PermissionRequest";
  o.TTY = [&] { return ttyProbeFd(slave, false); };
  auto atime = ttyProbeFd(slave, false)->Sample().atime;
  o.Now = [atime] { return atime + 90500ms; };
  o.Env = envFrom({{"PWD", "/p"}, {"TMUX", "/tmp/tmux-1/default,1,0"}});
  o.Tmux = [] { return std::string("  editor \n"); };
  EXPECT_EQ(run(o), kHookAllowLine);
  auto ev = decodeHookEvent(d.lines().at(0));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->TTYIdleS, 90);
  EXPECT_EQ(ev->Label, "editor");

  // Unread input at the terminal: idle 0. No probe at all: no idle time.
  ASSERT_EQ(::write(master, "k", 1), 1);
  pollfd typed{slave, POLLIN, 0};  // the line discipline has passed it on (not read here)
  ASSERT_EQ(::poll(&typed, 1, 10'000), 1);
  run(o);
  EXPECT_EQ(decodeHookEvent(d.lines().at(1))->TTYIdleS, 0);
  o.TTY = [] { return std::unique_ptr<TTYProbe>(); };
  run(o);
  EXPECT_EQ(decodeHookEvent(d.lines().at(2))->TTYIdleS, std::nullopt);
  // A non-waiting event takes no sample.
  o.TTY = [&] { return ttyProbeFd(slave, false); };
  o.Event = "Stop";
  run(o);
  EXPECT_EQ(decodeHookEvent(d.lines().at(3))->TTYIdleS, std::nullopt);
  ::close(slave);
  ::close(master);
}

TEST_F(HookTest, PromptSubmitCarriesTheAgentPid) {
  testing::FakeDaemon d(sock_, replyOK());
  auto o = managed();
  o.AgentPid = [] { return 321; };
  for (std::string ev : {"UserPromptSubmit", "SessionStart", "Stop"}) {
    o.Event = ev;
    run(o);
  }
  ASSERT_EQ(d.lines().size(), 3u);
  EXPECT_EQ(decodeHookEvent(d.lines()[0])->AgentPid, 321);
  EXPECT_EQ(decodeHookEvent(d.lines()[1])->AgentPid, 321);
  EXPECT_EQ(decodeHookEvent(d.lines()[2])->AgentPid, 0);
}

// hookAwait over a socket pair whose other end plays the daemon.
class AwaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    hook_.reset(sv[0]);
    daemon_.reset(sv[1]);
  }
  // The daemon answers "abandon" with reply ("" for silence).
  void answerAbandon(std::string reply) {
    server_ = std::thread([this, reply] {
      AttnLineReader r(daemon_.get());
      r.setDeadline(Clock::now() + 10s);
      auto line = readLine(r, 100);
      got_ = line ? *line : "";
      if (!reply.empty()) testing::sendText(daemon_.get(), reply);
    });
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();
  }
  std::expected<std::string, std::string> await(std::chrono::nanoseconds wait, TTYProbe* probe,
                                                TTYSample first, std::function<bool()> alive) {
    AttnLineReader r(hook_.get());
    r.setDeadline(Clock::now() + wait + 5s);
    return hookAwait(r, wait, probe, first, 20ms, alive);
  }

  base::OwnedFd hook_, daemon_;
  std::thread server_;
  std::string got_;
};

TEST_F(AwaitTest, DecisionArrives) {
  std::thread t([this] {
    std::this_thread::sleep_for(50ms);
    testing::sendText(daemon_.get(), "{\"decision\":\"deny\"}\n");
  });
  auto res = await(10s, nullptr, {}, [] { return true; });
  t.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, "{\"decision\":\"deny\"}\n");
}

TEST_F(AwaitTest, TimerGivesUpAndTakesTheLastReply) {
  answerAbandon("{\"decision\":\"allow\"}\n");
  auto res = await(150ms, nullptr, {}, {});
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, "{\"decision\":\"allow\"}\n");
  server_.join();
  EXPECT_EQ(got_, "abandon\n");
}

TEST_F(AwaitTest, TimerGivesUpWithTheReasonWhenTheDaemonHangsUp) {
  server_ = std::thread([this] {
    AttnLineReader r(daemon_.get());
    r.setDeadline(Clock::now() + 10s);
    auto line = readLine(r, 100);
    got_ = line ? *line : "";
    daemon_.reset();
  });
  auto res = await(100ms, nullptr, {}, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), kHookNoDecision);
  server_.join();
  EXPECT_EQ(got_, "abandon\n");
}

TEST_F(AwaitTest, SilentDaemonAfterAbandonCostsThreeSeconds) {
  answerAbandon("");
  const auto start = Clock::now();
  auto res = await(50ms, nullptr, {}, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), kHookNoDecision);
  EXPECT_GE(Clock::now() - start, 3s);
}

TEST_F(AwaitTest, KeystrokeAtTheAgentsTerminalGivesUp) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  auto probe = ttyProbeFd(slave, false);
  ASSERT_TRUE(probe);
  TTYSample first = probe->Sample();
  ASSERT_TRUE(first.ok);
  answerAbandon("{\"ok\":true,\"decision\":\"\"}\n");
  std::thread typist([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::write(master, "y", 1), 1);
  });
  const auto start = Clock::now();
  auto res = await(30s, probe.get(), first, [] { return true; });
  typist.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(res);  // the daemon's last (empty) reply
  EXPECT_EQ(*res, "{\"ok\":true,\"decision\":\"\"}\n");
  server_.join();
  EXPECT_EQ(got_, "abandon\n");
  probe->Close();
  ::close(slave);
  ::close(master);
}

TEST_F(AwaitTest, AgentGoneGivesUp) {
  server_ = std::thread([this] {
    AttnLineReader r(daemon_.get());
    r.setDeadline(Clock::now() + 10s);
    auto line = readLine(r, 100);
    got_ = line ? *line : "";
    daemon_.reset();
  });
  std::atomic<int> checks{0};
  auto res = await(30s, nullptr, {}, [&] { return ++checks < 3; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), kHookAgentGone);
  EXPECT_EQ(checks.load(), 3);
  server_.join();
  EXPECT_EQ(got_, "abandon\n");
}

TEST(HookPayload, DecodeKeepsRawInputsAndMatchesKeysLikeTheJSONReader) {
  auto p = decodeHookPayload(
      R"( {"Tool_Name":"Edit","tool_input":{"b": 1.0, "a":[1e2]},"MESSAGE":"m",)"
      R"("cwd":null,"tool_response":null,"thread-id":"t","extra":{"x":[]},"error":"e"} )");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToolName, "Edit");
  EXPECT_EQ(p->ToolInput, R"({"b": 1.0, "a":[1e2]})");
  EXPECT_EQ(p->Message, "m");
  EXPECT_EQ(p->Cwd, "");
  EXPECT_EQ(p->ToolResponse, "null");
  EXPECT_EQ(p->ThreadID, "t");
  EXPECT_EQ(p->Error, "e");
  // An exact key wins over a folded one, and a repeated key keeps its last value.
  auto q = decodeHookPayload(R"({"CWD":"/a","cwd":"/b","cwd":"/c","Cwd":"/d"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Cwd, "/d");  // every member is applied in order: the last one matching
  for (std::string_view bad : {"", "[", "{", R"({"a":1,})", R"({"a":01})", "{} x",
                               R"({"a":"\x"})", "{\"a\":\"\x01\"}", R"({"a":tru})",
                               R"({"a":1.})"}) {
    EXPECT_FALSE(decodeHookPayload(bad)) << bad;
  }
  // Valid JSON of another shape: what does not fit is left as it was.
  for (std::string_view odd : {"[]", "\"text\"", "5", R"({"tool_name":5})", R"({"message":{}})"}) {
    auto r = decodeHookPayload(odd);
    ASSERT_TRUE(r) << odd;
    EXPECT_EQ(*r, hookPayload{}) << odd;
  }
  auto kept = decodeHookPayload(R"({"cwd":"/a","cwd":5,"tool_name":[],"type":"t"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Cwd, "/a");
  EXPECT_EQ(kept->ToolName, "");
  EXPECT_EQ(kept->Type, "t");
}

TEST(HookPayload, PrefixSalvagesStringsBeforeTheCut) {
  struct Case {
    std::string text;
    hookPayload want;
  };
  auto hp = [](std::string ev, std::string tool, std::string sid, std::string cwd) {
    hookPayload p;
    p.HookEventName = std::move(ev);
    p.ToolName = std::move(tool);
    p.SessionID = std::move(sid);
    p.Cwd = std::move(cwd);
    return p;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"session_id":"s","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"x":"abc)",
            hp("PostToolUse", "Read", "s", "/w")},
           {R"({"tool_name":"A","nested":{"cwd":"/no"},"cwd":"/yes","session_id":"s)",
            hp("", "A", "", "/yes")},
           {R"({"tool_name":5,"cwd":"/c"})", hp("", "", "", "/c")},
           {R"({"Tool_Name":"folded","hook_event_name":"E\u00e9")", hp("E\xc3\xa9", "", "", "")},
           {R"(["hook_event_name","PostToolUse"])", hp("", "", "", "")},
           {R"({"cwd":"/a" "tool_name":"B"})", hp("", "", "", "/a")},
           {"", hp("", "", "", "")},
       }) {
    EXPECT_EQ(hookPayloadPrefix(c.text), c.want) << c.text;
  }
}

TEST(HookPayload, ReadFromStandardInputOrTheLastArgument) {
  {
    Pipe in("{\"a\":1}");
    EXPECT_EQ(readHookPayload({"x", " \t{\"n\":1}"}, in.r), " \t{\"n\":1}");
    EXPECT_EQ(readHookPayload({"{\"n\":1}", "tail"}, in.r), "{\"a\":1}");
  }
  EXPECT_EQ(readHookPayload({}, -1), "");
  // Exactly the limit; one byte more is cut, the rest read and dropped.
  for (std::size_t size : {kHookPayloadMax, kHookPayloadMax + 1, 2 * kHookPayloadMax}) {
    Pipe in(std::string(size, 'z'));
    std::string got = readHookPayload({}, in.r);
    EXPECT_EQ(got.size(), kHookPayloadMax);
    in.writer.join();
    EXPECT_EQ(in.written, size);
  }
  // A full payload is used even when the stream stays open.
  Pipe open(std::string(kHookPayloadMax + 10, 'q'), false);
  EXPECT_EQ(readHookPayload({}, open.r, 300ms).size(), kHookPayloadMax);
}

TEST(HookIdentity, SessionKey) {
  hookPayload p;
  p.Cwd = "/payload";
  EXPECT_EQ(hookSessionKey(p, "/pwd", 12), std::string("cwd:/payload\0" "12", 15));
  p.Cwd.clear();
  EXPECT_EQ(hookSessionKey(p, "/pwd", 12), std::string("cwd:/pwd\0" "12", 11));
  EXPECT_EQ(hookSessionKey(p, "", 7), std::string("cwd:\0" "7", 6));
  p.ThreadID = "th";
  EXPECT_EQ(hookSessionKey(p, "/pwd", 12), "sid:th");
  p.SessionID = "se";
  EXPECT_EQ(hookSessionKey(p, "/pwd", 12), "sid:se");
  p.SessionID = std::string(507, 'a') + "\xc3\xa9\xc3\xa9";  // 4 + 511 bytes
  std::string k = hookSessionKey(p, "", 1);
  EXPECT_EQ(k.size(), 511u);  // cut before the character that byte 512 would split
}

TEST(HookIdentity, Label) {
  auto tmux = [](std::string name) { return [name] { return name; }; };
  struct Case {
    bool inTmux;
    std::string window, cwd, want;
  };
  for (const Case& c : std::vector<Case>{
           {true, " build \n", "/w/x", "build"},
           {true, "  \n", "/w/x", "x"},
           {false, "build", "/w/x/", "x"},
           {false, "", "/w/x/../y/./", "y"},
           {false, "", "/", "/"},
           {false, "", "rel", "rel"},
           {false, "", "", ""},
           {true, std::string(300, 'w'), "", std::string(256, 'w')},
       }) {
    EXPECT_EQ(hookLabel(c.inTmux, tmux(c.window), c.cwd), c.want) << c.cwd;
  }
  // tmux is not asked outside tmux.
  bool asked = false;
  hookLabel(false, [&] { asked = true; return std::string("x"); }, "/a");
  EXPECT_FALSE(asked);
}

TEST(HookIdentity, TmuxWindowRunsTmuxWithADeadline) {
  testsupport::TempDir bin;
  auto fake = [&](const std::string& body) {
    testsupport::writeText(bin / "tmux", "#!/bin/sh\n" + body + "\n", 0755);
  };
  testsupport::ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");
  fake("echo \"$@\"; echo oops >&2");
  EXPECT_EQ(tmuxWindow("%3"), "display-message -p -t %3 #W\n");
  EXPECT_EQ(tmuxWindow(""), "display-message -p #W\n");
  fake("exit 1");
  EXPECT_EQ(tmuxWindow("%3"), "");
  fake("head -c 1025 /dev/zero | tr '\\0' a");
  EXPECT_EQ(tmuxWindow(""), "");
  fake("head -c 1024 /dev/zero | tr '\\0' a");
  EXPECT_EQ(tmuxWindow("").size(), 1024u);
  fake("exec sleep 5");
  const auto start = Clock::now();
  EXPECT_EQ(tmuxWindow(""), "");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HookToken, ReadsOnlyAPrivateWellFormedFile) {
  testsupport::TempDir tmp;
  const auto file = tmp / std::string(kAttnHookTokenFile);
  struct Case {
    std::string content;
    mode_t mode;
    std::string want;
  };
  const std::string tok(kToken);
  for (const Case& c : std::vector<Case>{
           {tok + "\n", 0600, tok},
           {"  " + tok + " \n\n", 0400, tok},
           {tok + "\n", 0640, ""},
           {tok.substr(1), 0600, ""},
           {tok + "a", 0600, ""},
           {"0123456789abcdef0123456789abcdeg", 0600, ""},
           {tok + std::string(120, ' '), 0600, ""},  // over 128 bytes
       }) {
    ::unlink(file.c_str());
    testsupport::writeText(file, c.content, c.mode);
    EXPECT_EQ(ReadAttnHookToken(tmp.str()), c.want) << c.content << " " << c.mode;
  }
  testsupport::writeText(file, tok, 0600);
  ::chmod(tmp.path().c_str(), 0755);
  EXPECT_EQ(ReadAttnHookToken(tmp.str()), "");
  struct stat st{};
  ASSERT_EQ(::lstat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(hookDirReason(st),
            "other users have access to it (mode -rwxr-xr-x; chmod 700 it)");
  ::chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(ReadAttnHookToken(tmp.str()), tok);
  // A link, as the file or as the directory.
  ::unlink(file.c_str());
  testsupport::TempDir other;
  testsupport::writeText(other / "t", tok, 0600);
  ASSERT_EQ(::symlink((other / "t").c_str(), file.c_str()), 0);
  EXPECT_EQ(ReadAttnHookToken(tmp.str()), "");
  ::unlink(file.c_str());
  testsupport::writeText(other / std::string(kAttnHookTokenFile), tok, 0600);
  ASSERT_EQ(::symlink(other.str().c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(ReadAttnHookToken((tmp / "link").string()), "");
  EXPECT_EQ(ReadAttnHookToken(other.str()), tok);
  ASSERT_EQ(::lstat((tmp / "link").c_str(), &st), 0);
  EXPECT_EQ(hookDirReason(st), "it is a symlink");
  ASSERT_EQ(::lstat((other / "t").c_str(), &st), 0);
  EXPECT_EQ(hookDirReason(st), "it is not a directory");
}

// Runs a shell command with text on its standard input; its exit code.
int shellWithInput(const std::string& cmd, const std::string& input) {
  platform::RunRequest req;
  req.argv = {"/bin/sh", "-c", cmd};
  req.input = input;
  req.limit = 20s;
  return platform::Run(req).exitCode;
}

TEST(HookSnippet, Texts) {
  const std::string cmd = R"("/opt/mg/mossgate-host hook --agent claude --dir /home/a\u0026b")";
  const std::string cmdDir = "/opt/mg/mossgate-host hook --agent claude --dir /home/a&b";
  auto [claude, ok] = AttnHookSnippet("claude", "/opt/mg/mossgate-host", "/home/a&b");
  EXPECT_TRUE(ok);
  auto entry = [&](std::string ev, std::string matcher, int timeout) {
    return "    \"" + ev + "\": [{" + (matcher.empty() ? "" : "\"matcher\": \"" + matcher + "\", ") +
           "\"hooks\": [{\"type\": \"command\", \"command\": " + cmd +
           ", \"timeout\": " + std::to_string(timeout) + "}]}]";
  };
  EXPECT_EQ(claude,
            "# ~/.claude/settings.json (\"hooks\" is merged with what you already have)\n"
            "{\n  \"hooks\": {\n" +
                entry("PermissionRequest", "*", 120) + ",\n" + entry("Notification", "", 10) +
                ",\n" + entry("Stop", "", 10) + ",\n" + entry("UserPromptSubmit", "", 10) +
                ",\n" + entry("PostToolUse", "*", 10) + ",\n" + entry("StopFailure", "", 10) +
                "\n  }\n}\n");

  auto [codex, cok] = AttnHookSnippet("codex", "mg", "");
  EXPECT_TRUE(cok);
  EXPECT_EQ(codex,
            "# ~/.codex/hooks.json, or $CODEX_HOME/hooks.json (trust it once with /hooks in "
            "Codex)\n{\n  \"hooks\": {\n"
            "    \"PermissionRequest\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
            "\"mg hook --agent codex\", \"timeout\": 120}]}],\n"
            "    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"mg hook --agent "
            "codex\", \"timeout\": 10}]}],\n"
            "    \"UserPromptSubmit\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"mg "
            "hook --agent codex\", \"timeout\": 10}]}],\n"
            "    \"PostToolUse\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"mg hook "
            "--agent codex\", \"timeout\": 10}]}]\n  }\n}\n");

  auto [gemini, gok] = AttnHookSnippet("gemini", "mg", "/d");
  EXPECT_TRUE(gok);
  EXPECT_EQ(gemini,
            "# ~/.gemini/settings.json (\"hooks\" is merged with what you already have; check "
            "the timeout unit of your Gemini CLI version)\n{\n  \"hooks\": {\n"
            "    \"Notification\": [{\"hooks\": [{\"name\": \"mossgate\", \"type\": \"command\", "
            "\"command\": \"mg hook --agent gemini --dir /d\", \"timeout\": 10000}]}],\n"
            "    \"AfterAgent\": [{\"hooks\": [{\"name\": \"mossgate\", \"type\": \"command\", "
            "\"command\": \"mg hook --agent gemini --dir /d\", \"timeout\": 10000}]}],\n"
            "    \"BeforeAgent\": [{\"hooks\": [{\"name\": \"mossgate\", \"type\": \"command\", "
            "\"command\": \"mg hook --agent gemini --dir /d\", \"timeout\": 10000}]}],\n"
            "    \"AfterTool\": [{\"hooks\": [{\"name\": \"mossgate\", \"type\": \"command\", "
            "\"command\": \"mg hook --agent gemini --dir /d\", \"timeout\": 10000}]}]\n  }\n}\n");

  auto [aider, aok] = AttnHookSnippet("aider", "/usr/bin/mossgate-host", "");
  EXPECT_TRUE(aok);
  EXPECT_EQ(aider,
            "# ~/.aider.conf.yml\nnotifications: true\nnotifications-command: "
            "\"/usr/bin/mossgate-host hook --agent aider --no-stdin\"\n");

  EXPECT_EQ(AttnHookSnippet("shell", "mg", "/d"), std::make_pair(std::string(), false));
  EXPECT_EQ(strconvQuote("a<b>&\"\n"), R"("a\u003cb\u003e\u0026\"\n")");

  // Each JSON text parses after its comment line (with jq, or the project's reader),
  // and the Aider text is YAML whose command is the hook command.
  for (const auto& text : {claude, codex, gemini}) {
    std::string body = text.substr(text.find('\n') + 1);
    auto j = base::parseJSON(body);
    ASSERT_TRUE(j) << body;
    EXPECT_TRUE(j->contains("hooks"));
    if (::access("/usr/bin/jq", X_OK) == 0) {
      EXPECT_EQ(shellWithInput("/usr/bin/jq -e .hooks >/dev/null", body), 0) << body;
    }
  }
  auto cj = base::parseJSON(claude.substr(claude.find('\n') + 1));
  EXPECT_EQ((*cj)["hooks"]["Stop"][0]["hooks"][0]["command"], cmdDir);
  if (shellWithInput("python3 -c 'import yaml'", "") == 0) {
    EXPECT_EQ(shellWithInput("python3 -c 'import sys, yaml; d = yaml.safe_load(sys.stdin); "
                             "sys.exit(0 if d == {\"notifications\": True, "
                             "\"notifications-command\": \"/usr/bin/mossgate-host hook "
                             "--agent aider --no-stdin\"} else 1)'",
                             aider),
              0);
  }
}

}  // namespace
}  // namespace mossgate::termhost
