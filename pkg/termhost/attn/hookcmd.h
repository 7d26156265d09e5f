// The hook command: the short-lived process that a coding agent runs on each of its hook
// events. It reads the agent's payload, builds one HookEvent, sends it to the daemon's
// attention socket and, for a permission request the agent waits on, waits for the
// owner's decision and prints it in the form the agent reads.
//
// Two kinds of agent are served: one inside a daemon session (its environment names the
// socket, the session's attention token and the session), and an external one, which
// finds "attn.sock" in the state directory and proves itself with the directory's hook
// token. The hook never fails the agent: every failure ends quietly, nothing printed.
//
// RunHook runs on the calling thread with short-lived helper threads of its own, all
// ended before it returns. Nothing here throws on outside input.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/event.h"
#include "pkg/termhost/attn/sock.h"
#include "pkg/termhost/attn/tty.h"

namespace mossgate::termhost {

// Limits and times of the hook command.
inline constexpr std::size_t kHookPayloadMax = 1 << 20;  // payload bytes taken
inline constexpr std::chrono::seconds kHookPayloadWait{3};
inline constexpr std::chrono::seconds kHookDialWait{2};
inline constexpr std::chrono::seconds kHookSendWait{2};
inline constexpr std::chrono::seconds kHookReplyWait{2};       // reply to a non-waiting event
inline constexpr std::size_t kHookReplyMax = 4096;             // a reply line, newline included
inline constexpr std::chrono::seconds kHookWaitDefault{110};   // decision wait
inline constexpr std::chrono::seconds kHookWaitExtMax{110};    // an external agent's wait
inline constexpr std::chrono::seconds kHookWaitSlack{5};       // read deadline past the wait
inline constexpr std::chrono::seconds kHookPollDefault{2};
inline constexpr std::chrono::seconds kHookAbandonWrite{1};
inline constexpr std::chrono::seconds kHookAbandonReply{3};
inline constexpr std::chrono::seconds kHookTmuxWait{1};
inline constexpr std::size_t kHookTmuxMax = 1024;

// The lines a waiting agent reads (each with its newline): 93 and 125 bytes.
inline constexpr std::string_view kHookAllowLine =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":"
    "{\"behavior\":\"allow\"}}}\n";
inline constexpr std::string_view kHookDenyLine =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":"
    "{\"behavior\":\"deny\",\"message\":\"Denied from Mossgate\"}}}\n";

// Reasons hookAwait gives up with.
inline constexpr std::string_view kHookNoDecision = "no decision in time";
inline constexpr std::string_view kHookTTYInput = "input at the agent's terminal";
inline constexpr std::string_view kHookAgentGone = "the agent is gone";

// Connects to the attention socket within the time-out.
using HookDialFn =
    std::function<std::expected<base::OwnedFd, std::string>(const std::string& path,
                                                            std::chrono::nanoseconds timeout)>;

// A unix-domain stream connection, made within the time-out (a full listen queue waits
// up to it). Shared by the attention socket's other short-lived peers.
std::expected<base::OwnedFd, std::string> dialUnix(const std::string& path,
                                                   std::chrono::nanoseconds timeout);
// Writes all of data to a socket before the deadline; false when it cannot.
bool writeAllUntil(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

// The inputs of RunHook. Every function may be left empty; it then has the default
// named beside it.
struct HookOptions {
  std::string Agent;               // the agent name given on the command line
  std::string Event;               // overrides the payload's event name when not empty
  std::chrono::nanoseconds Wait{}; // longest wait for a decision; <= 0: 110 s
  std::vector<std::string> Args;   // the command line's remaining words
  int Stdin = -1;                  // payload stream (borrowed descriptor); -1: none
  // Environment lookup; without it the command does nothing.
  std::function<std::string(std::string_view)> Env;
  HookDialFn Dial;                      // default: unix-domain connect with the time-out
  std::string Dir;                      // the daemon's state directory
  std::function<std::string()> Tmux;    // default: tmuxWindow of "TMUX_PANE"
  std::function<int()> Ppid;            // default: the parent process id
  std::function<std::unique_ptr<TTYProbe>()> TTY;  // default: found with findHookAgent
  std::function<base::SysTime()> Now;   // default: the wall clock
  std::chrono::nanoseconds Poll{};      // terminal and liveness checks; <= 0: 2 s
  std::function<bool()> Alive;          // default: hookAgentAlive of the found agent
  std::function<int()> AgentPid;        // default: findHookAgent of this process
  // The browser page of a finished tool call (PostToolUse and AfterTool), read by the
  // takeover hints (supervise/tkohint_page.h: HookBrowserOf); null: no page is read.
  std::function<std::optional<HookBrowser>(std::string_view tool, std::string_view input,
                                           std::string_view response)>
      Browser;
};

// Runs the hook. out receives at most one line (the decision line); always returns 0.
int RunHook(const std::function<void(std::string_view)>& out, HookOptions opts);

// The fields of an agent's payload that the hook reads. ToolInput and ToolResponse are
// raw JSON texts, exactly as written in the payload.
struct hookPayload {
  std::string HookEventName;          // "hook_event_name"
  std::string NotificationType;       // "notification_type"
  std::string ToolName;               // "tool_name"
  std::string ToolInput;              // "tool_input"
  std::string Message;                // "message"
  std::string Type;                   // "type"
  std::string LastAssistantDash;      // "last-assistant-message"
  std::string LastAssistantMessage;   // "last_assistant_message"
  std::string Error;                  // "error"
  std::string SessionID;              // "session_id"
  std::string ThreadID;               // "thread-id"
  std::string Cwd;                    // "cwd"
  std::string ToolResponse;           // "tool_response"
  // "details" (raw JSON): what a Gemini CLI permission notification asks about, which
  // names no "tool_name" / "tool_input"; its "command" is the detail of an "exec" ask.
  std::string Details;

  bool operator==(const hookPayload&) const = default;
};

// The payload: the last argument when, trimmed, it starts with "{"; else standard input
// read to its end (at most kHookPayloadMax bytes are kept) when that ends within the
// wait; else empty. Input past the kept bytes is read and dropped within the same wait,
// so that the agent never writes into a closed pipe.
std::string readHookPayload(const std::vector<std::string>& args, int stdinFd,
                            std::chrono::nanoseconds wait = kHookPayloadWait);

// A payload that is valid JSON, decoded as far as it fits: the known members of an
// object (strings, or any JSON for the raw members); null or a value of another type
// leaves a string member as it was, and valid JSON that is no object gives no fields.
// Keys match exactly, else without regard to case; a repeated key keeps its last value.
// nullopt for a text that is not valid JSON.
std::optional<hookPayload> decodeHookPayload(std::string_view text);

// What a broken payload (typically one cut short) still yields: its text read as a
// stream of JSON tokens that must open an object; the string values of "cwd",
// "tool_name", "session_id" and "hook_event_name" are kept until the first error.
hookPayload hookPayloadPrefix(std::string_view text);

// The key of an external session: "sid:" and the session id, else "sid:" and the thread
// id, else "cwd:", the working directory (payload, else PWD), a NUL byte and the parent
// process id; cut to kHookKeyMax bytes.
std::string hookSessionKey(const hookPayload& p, std::string_view pwd, int ppid);

// The label of an external session: the tmux window name (trimmed) when inside tmux and
// not empty, else the last element of the cleaned working directory; cut to
// kHookLabelMax bytes. tmux is called only when insideTmux.
std::string hookLabel(bool insideTmux, const std::function<std::string()>& tmux,
                      std::string_view cwd);

// The name of the tmux window of pane (the current one when pane is empty), untrimmed;
// empty when tmux fails, takes over a second or prints more than 1024 bytes.
std::string tmuxWindow(std::string_view pane);

// Waits for the daemon's decision line on r's connection. Gives up when the wait
// passes, when (checked every poll period) the probe's new sample shows input typed at
// the agent's terminal since first, or alive says false; giving up writes "abandon" and
// takes the daemon's last reply line, arriving within 3 s, as the result. Otherwise the
// error is the reason (or the reader's error when the connection broke). probe may be
// null; alive may be empty; r's deadline must be set by the caller.
std::expected<std::string, std::string> hookAwait(AttnLineReader& r,
                                                  std::chrono::nanoseconds wait,
                                                  TTYProbe* probe, const TTYSample& first,
                                                  std::chrono::nanoseconds poll,
                                                  const std::function<bool()>& alive);

// s as a JSON string, with "<", ">" and "&" escaped too.
std::string strconvQuote(std::string_view s);

// The hook configuration text that an owner pastes into an agent's settings, for
// "claude", "codex", "gemini" and "aider"; ("", false) for any other agent. The entries
// run program with "hook --agent <agent>" and, when dir is not empty, "--dir <dir>".
std::pair<std::string, bool> AttnHookSnippet(std::string_view agent, std::string_view program,
                                             std::string_view dir);

}  // namespace mossgate::termhost
