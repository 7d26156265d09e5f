#include "pkg/termhost/attn/event.h"

#include <array>

#include "pkg/base/json.h"

namespace mossgate::termhost {

using base::putNonEmpty;
using base::putNonZero;

std::string encodeHookEvent(const HookEvent& ev) {
  base::Json o = base::Json::object();
  o["v"] = ev.V;
  o["session"] = ev.Session;
  o["token"] = ev.Token;
  o["agent"] = ev.Agent;
  o["event"] = ev.Event;
  putNonEmpty(o, "ntype", ev.NType);
  putNonEmpty(o, "tool", ev.Tool);
  putNonEmpty(o, "detail", ev.Detail);
  putNonEmpty(o, "msg", ev.Msg);
  putNonZero(o, "detail_len", ev.DetailLen);
  putNonZero(o, "detail_lines", ev.DetailLines);
  putNonZero(o, "msg_len", ev.MsgLen);
  if (ev.Ext) o["ext"] = true;
  putNonEmpty(o, "key", ev.Key);
  putNonEmpty(o, "label", ev.Label);
  if (ev.TTYIdleS) o["tty_idle_s"] = *ev.TTYIdleS;
  putNonZero(o, "agent_pid", ev.AgentPid);
  putNonEmpty(o, "err_type", ev.ErrType);
  if (ev.Browser) {
    base::Json b = base::Json::object();
    putNonEmpty(b, "url", ev.Browser->URL);
    putNonEmpty(b, "title", ev.Browser->Title);
    if (!ev.Browser->Marks.empty()) b["marks"] = ev.Browser->Marks;
    if (ev.Browser->Short) b["short"] = true;
    o["browser"] = std::move(b);
  }
  putNonEmpty(o, "cwd", ev.Cwd);
  return base::marshalJSON(o);
}

std::expected<HookEvent, std::string> decodeHookEvent(std::string_view line) {
  auto parsed = base::parseJSON(line);
  if (!parsed) return std::unexpected(parsed.error());
  HookEvent ev;
  ev.V = 0;  // a line without "v" has no version (and is refused), as a zero value reads
  base::ObjectReader r(*parsed);
  r.get("v", ev.V)
      .get("session", ev.Session)
      .get("token", ev.Token)
      .get("agent", ev.Agent)
      .get("event", ev.Event)
      .get("ntype", ev.NType)
      .get("tool", ev.Tool)
      .get("detail", ev.Detail)
      .get("msg", ev.Msg)
      .get("detail_len", ev.DetailLen)
      .get("detail_lines", ev.DetailLines)
      .get("msg_len", ev.MsgLen)
      .get("ext", ev.Ext)
      .get("key", ev.Key)
      .get("label", ev.Label)
      .get("agent_pid", ev.AgentPid)
      .get("err_type", ev.ErrType)
      .get("cwd", ev.Cwd);
  if (!r.ok()) return std::unexpected(r.error());
  if (const base::Json* idle = r.raw("tty_idle_s"); idle && !idle->is_null()) {
    std::int64_t v = 0;
    base::ObjectReader ir(*parsed);
    ir.get("tty_idle_s", v);
    if (!ir.ok()) return std::unexpected(ir.error());
    ev.TTYIdleS = v;
  }
  if (const base::Json* b = r.raw("browser"); b && !b->is_null()) {
    HookBrowser br;
    base::ObjectReader br_r(*b);
    br_r.get("url", br.URL).get("title", br.Title).get("marks", br.Marks).get("short", br.Short);
    if (!br_r.ok()) return std::unexpected(br_r.error());
    ev.Browser = std::move(br);
  }
  return ev;
}

std::optional<HookEventEffect> hookEventState(std::string_view agent, std::string_view event,
                                              std::string_view ntype) {
  struct Row {
    std::string_view event;
    std::string_view state;
    std::string_view kind;
  };
  static constexpr std::array<Row, 14> kPlain = {{
      {"Stop", kAttnDone, "done"},
      {"error", kAttnError, "error"},
      {"active", kAttnWorking, ""},
      {"notify", kAttnDone, "done"},
      {"AfterTool", kAttnWorking, ""},
      {"AfterAgent", kAttnDone, "done"},
      {"BeforeTool", kAttnWorking, ""},
      {"PreToolUse", kAttnWorking, ""},
      {"BeforeAgent", kAttnWorking, ""},
      {"PostToolUse", kAttnWorking, ""},
      {"StopFailure", kAttnError, "error"},
      {"SessionStart", kAttnWorking, ""},
      {"UserPromptSubmit", kAttnWorking, ""},
      {"agent-turn-complete", kAttnDone, "done"},
  }};
  for (const Row& row : kPlain) {
    if (row.event == event) return HookEventEffect{row.state, row.kind, false};
  }
  if (event == "Notification") {
    if (ntype.empty() || ntype == "idle_prompt" || ntype == "agent_needs_input" ||
        ntype == "elicitation_dialog") {
      return HookEventEffect{kAttnWaiting, "question", false};
    }
    if (ntype == "ToolPermission" || ntype == "permission_prompt") {
      return HookEventEffect{kAttnWaiting, "permission", false};
    }
    return std::nullopt;
  }
  if (event == "PermissionRequest") {
    return HookEventEffect{kAttnWaiting, "permission", agent == "claude" || agent == "codex"};
  }
  return std::nullopt;
}

std::optional<bool> hookEventTurn(std::string_view event, std::string_view ntype) {
  static constexpr std::array<std::string_view, 7> kOpens = {
      "active", "AfterTool", "PreToolUse", "BeforeTool", "BeforeAgent", "PostToolUse", "UserPromptSubmit"};
  static constexpr std::array<std::string_view, 6> kCloses = {
      "Stop", "error", "notify", "AfterAgent", "StopFailure", "agent-turn-complete"};
  for (std::string_view e : kOpens) {
    if (e == event) return true;
  }
  for (std::string_view e : kCloses) {
    if (e == event) return false;
  }
  if (event == "Notification" && ntype == "idle_prompt") return false;
  return std::nullopt;
}

}  // namespace mossgate::termhost
