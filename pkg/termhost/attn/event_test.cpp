#include "pkg/termhost/attn/event.h"

#include <gtest/gtest.h>

namespace mossgate::termhost {
namespace {

TEST(HookEventWire, AlwaysWrittenKeysAndNothingElseWhenEmpty) {
  HookEvent ev;
  ev.Event = "Stop";
  EXPECT_EQ(encodeHookEvent(ev), R"({"v":1,"session":"","token":"","agent":"","event":"Stop"})");
}

TEST(HookEventWire, KeysInTheirOrderAndAMeasuredIdleOfZero) {
  HookEvent ev;
  ev.Session = "s1";
  ev.Token = "tok";
  ev.Agent = "claude";
  ev.Event = "PermissionRequest";
  ev.NType = "n";
  ev.Tool = "Bash";
  ev.Detail = "$ ls <x>";
  ev.Msg = "m";
  ev.DetailLen = 9;
  ev.DetailLines = 1;
  ev.MsgLen = 1;
  ev.Ext = true;
  ev.Key = "sid:a";
  ev.Label = "lab";
  ev.TTYIdleS = 0;
  ev.AgentPid = 42;
  ev.ErrType = "e.x";
  ev.Browser = HookBrowser{.URL = "https://a", .Title = "", .Marks = {"m1"}, .Short = true};
  ev.PeerPid = 7;  // never on the wire
  ev.Cwd = "/w";
  EXPECT_EQ(encodeHookEvent(ev),
            R"({"v":1,"session":"s1","token":"tok","agent":"claude","event":"PermissionRequest",)"
            R"("ntype":"n","tool":"Bash","detail":"$ ls \u003cx\u003e","msg":"m","detail_len":9,)"
            R"("detail_lines":1,"msg_len":1,"ext":true,"key":"sid:a","label":"lab","tty_idle_s":0,)"
            R"("agent_pid":42,"err_type":"e.x","browser":{"url":"https://a","marks":["m1"],"short":true},)"
            R"("cwd":"/w"})");

  auto back = decodeHookEvent(encodeHookEvent(ev) + "\n");
  ASSERT_TRUE(back.has_value()) << back.error();
  HookEvent want = ev;
  want.PeerPid = 0;
  EXPECT_EQ(*back, want);
}

TEST(HookEventWire, Reading) {
  auto ev = decodeHookEvent(R"({"v":2,"event":"Stop","future":{"x":[1]},"tty_idle_s":null})");
  ASSERT_TRUE(ev.has_value()) << ev.error();
  EXPECT_EQ(ev->V, 2);  // the socket refuses it, not the reader
  auto unversioned = decodeHookEvent(R"({"event":"Stop"})");
  ASSERT_TRUE(unversioned.has_value());
  EXPECT_EQ(unversioned->V, 0);  // no "v": not version 1
  EXPECT_EQ(ev->Event, "Stop");
  EXPECT_FALSE(ev->TTYIdleS.has_value());
  EXPECT_FALSE(ev->Browser.has_value());

  auto idle = decodeHookEvent(R"({"v":1,"tty_idle_s":0})");
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->TTYIdleS, std::optional<std::int64_t>(0));

  for (const char* bad : {"", "[]", "1", R"({"v":"1"})", R"({"v":1.5})", R"({"v":1,"ext":"yes"})",
                          R"({"v":1,"tty_idle_s":"3"})", R"({"v":1,"browser":[]})",
                          R"({"v":1,"browser":{"marks":"x"}})", R"({"v":1} {})", R"({"v":1)"}) {
    EXPECT_FALSE(decodeHookEvent(bad).has_value()) << bad;
  }
}

TEST(HookEventTable, StatesKindsAndBlocking) {
  struct Case {
    const char* agent;
    const char* event;
    const char* ntype;
    const char* state;  // nullptr: not recognised
    const char* kind;
    bool blocks;
  };
  const Case cases[] = {
      {"claude", "Stop", "", "done", "done", false},
      {"codex", "error", "", "error", "error", false},
      {"", "active", "", "working", "", false},
      {"aider", "notify", "", "done", "done", false},
      {"gemini", "AfterTool", "", "working", "", false},
      {"gemini", "AfterAgent", "", "done", "done", false},
      {"gemini", "BeforeTool", "", "working", "", false},
      {"claude", "PreToolUse", "", "working", "", false},
      {"gemini", "BeforeAgent", "", "working", "", false},
      {"claude", "PostToolUse", "", "working", "", false},
      {"claude", "StopFailure", "", "error", "error", false},
      {"claude", "SessionStart", "", "working", "", false},
      {"claude", "UserPromptSubmit", "", "working", "", false},
      {"codex", "agent-turn-complete", "", "done", "done", false},
      {"claude", "Notification", "", "waiting", "question", false},
      {"claude", "Notification", "idle_prompt", "waiting", "question", false},
      {"claude", "Notification", "agent_needs_input", "waiting", "question", false},
      {"claude", "Notification", "elicitation_dialog", "waiting", "question", false},
      {"claude", "Notification", "ToolPermission", "waiting", "permission", false},
      {"claude", "Notification", "permission_prompt", "waiting", "permission", false},
      {"claude", "PermissionRequest", "", "waiting", "permission", true},
      {"codex", "PermissionRequest", "", "waiting", "permission", true},
      {"gemini", "PermissionRequest", "", "waiting", "permission", false},
      {"other", "PermissionRequest", "", "waiting", "permission", false},
      {"claude", "Stop", "ignored", "done", "done", false},  // only Notification reads the type
      {"claude", "Notification", "auth_success", nullptr, "", false},
      {"claude", "SessionEnd", "", nullptr, "", false},
      {"claude", "stop", "", nullptr, "", false},  // case matters
      {"claude", "", "", nullptr, "", false},
  };
  for (const Case& c : cases) {
    auto got = hookEventState(c.agent, c.event, c.ntype);
    if (c.state == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.event << "/" << c.ntype;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.event << "/" << c.ntype;
    EXPECT_EQ(got->state, c.state) << c.event;
    EXPECT_EQ(got->kind, c.kind) << c.event;
    EXPECT_EQ(got->blocks, c.blocks) << c.agent << " " << c.event;
  }
}

TEST(HookEventTable, TurnFlag) {
  for (const char* e : {"active", "AfterTool", "PreToolUse", "BeforeTool", "BeforeAgent", "PostToolUse",
                        "UserPromptSubmit"}) {
    EXPECT_EQ(hookEventTurn(e, ""), std::optional<bool>(true)) << e;
  }
  for (const char* e : {"Stop", "error", "notify", "AfterAgent", "StopFailure", "agent-turn-complete"}) {
    EXPECT_EQ(hookEventTurn(e, ""), std::optional<bool>(false)) << e;
  }
  EXPECT_EQ(hookEventTurn("Notification", "idle_prompt"), std::optional<bool>(false));
  EXPECT_EQ(hookEventTurn("Notification", "permission_prompt"), std::nullopt);
  EXPECT_EQ(hookEventTurn("PermissionRequest", ""), std::nullopt);
  EXPECT_EQ(hookEventTurn("SessionStart", ""), std::nullopt);
}

}  // namespace
}  // namespace mossgate::termhost
