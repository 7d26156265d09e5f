// The hook event: what the hook command reports to the daemon over "attn.sock", one
// JSON object on one line, and the table that maps an agent's hook events to attention
// states. Shared by the hook command (the writer) and the attention socket and state
// (the readers). Pure functions, thread-safe; nothing throws on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::termhost {

// The browser page that an agent's tool just used (PostToolUse and AfterTool events).
// Each member is left out of the JSON when empty.
struct HookBrowser {
  std::string URL{};
  std::string Title{};
  std::vector<std::string> Marks{};
  bool Short = false;

  bool empty() const { return URL.empty() && Title.empty() && Marks.empty() && !Short; }
  bool operator==(const HookBrowser&) const = default;
};

// Limits of the texts the hook command sends.
inline constexpr std::size_t kHookDetailMax = 8192;
inline constexpr std::size_t kHookMsgMax = 300;
inline constexpr std::size_t kHookCwdMax = 1024;
inline constexpr std::size_t kHookKeyMax = 512;
inline constexpr std::size_t kHookLabelMax = 256;
inline constexpr std::size_t kHookErrTypeMax = 64;

// One hook event. On the wire the keys come in this order; "v", "session", "token",
// "agent" and "event" are always written, every other key is left out when empty, zero
// or false, except "tty_idle_s", which is written whenever it was measured (also 0).
struct HookEvent {
  std::int64_t V = 1;
  std::string Session;    // "session": the daemon's terminal session; empty when external
  std::string Token;      // "token": the session's attention token, or the hook token
  std::string Agent;      // "agent"
  std::string Event;      // "event": the agent's hook event name
  std::string NType;      // "ntype": notification type
  std::string Tool;       // "tool"
  std::string Detail;     // "detail": at most kHookDetailMax bytes
  std::string Msg;        // "msg": at most kHookMsgMax bytes
  std::int64_t DetailLen = 0;    // "detail_len": bytes before the cut
  std::int64_t DetailLines = 0;  // "detail_lines": lines before the cut
  std::int64_t MsgLen = 0;       // "msg_len"
  bool Ext = false;              // "ext": an agent outside the daemon's sessions
  std::string Key;               // "key": external session key
  std::string Label;             // "label": external session label
  std::optional<std::int64_t> TTYIdleS;  // "tty_idle_s", when the terminal was sampled
  std::int64_t AgentPid = 0;             // "agent_pid"
  std::string ErrType;                   // "err_type"
  std::optional<HookBrowser> Browser;    // "browser"
  // The socket peer's process id, filled by the daemon after decoding; never on the
  // wire.
  std::int64_t PeerPid = 0;
  std::string Cwd;  // "cwd"

  bool operator==(const HookEvent&) const = default;
};

// The event as one compact JSON object, without the newline.
std::string encodeHookEvent(const HookEvent& ev);

// Reads one event from a JSON text (a trailing newline is allowed). Unknown keys are
// ignored; keys match as the project's JSON reader matches them (exact, then without
// regard to case). Anything that is not one JSON object with members of the right types
// is an error text. The version is not checked here: the socket refuses any "v" but 1.
std::expected<HookEvent, std::string> decodeHookEvent(std::string_view line);

// Attention states of a session.
inline constexpr std::string_view kAttnIdle = "idle";
inline constexpr std::string_view kAttnWorking = "working";
inline constexpr std::string_view kAttnWaiting = "waiting";
inline constexpr std::string_view kAttnDone = "done";
inline constexpr std::string_view kAttnError = "error";
inline constexpr std::string_view kAttnExited = "exited";

// What a recognised hook event does: the state it moves a session to, the kind of item
// it opens (possibly empty) and whether the agent waits for the owner's decision.
struct HookEventEffect {
  std::string_view state;
  std::string_view kind;
  bool blocks = false;
};

// The effect of an event of an agent (a normalised name, see attnAgent); the event name
// is compared exactly, the notification type only for "Notification". nullopt for an
// event the table does not know.
std::optional<HookEventEffect> hookEventState(std::string_view agent, std::string_view event,
                                              std::string_view ntype);

// How an accepted event changes the "agent is inside a turn" flag: true opens the
// turn, false closes it, nullopt leaves it as it is.
std::optional<bool> hookEventTurn(std::string_view event, std::string_view ntype);

}  // namespace mossgate::termhost
