// The attention state of one session: the settings record AttnConfig with its
// defaults, the decision channel of a blocking request, the queued requests, the open
// item, and the operations on one state that need nothing of the session manager
// (starting, clearing, promoting and withdrawing items; building a request from a hook
// event; cutting its message).
//
// Locking: an attnSess, its queue and every use of AttnConfig are guarded by the
// session manager's lock; the functions here expect it held (they are pure over the
// record and never block). AttnDecision is the one exception: it is shared between the
// manager (which offers a value under the manager's lock) and the socket task that
// holds the waiting hook (which waits on it with no manager lock held); it has its own
// small mutex and never waits while offering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/event.h"
#include "pkg/termhost/attn/login_scan.h"
#include "pkg/termhost/attn/process.h"

namespace mossgate::termhost {

using AttnDuration = std::chrono::milliseconds;

// Defaults of AttnConfig (norm).
inline constexpr AttnDuration kAttnQuiet = std::chrono::seconds(3);
inline constexpr AttnDuration kAttnIdleAfter = std::chrono::seconds(60);
inline constexpr AttnDuration kAttnVisFor = std::chrono::seconds(45);
inline constexpr AttnDuration kAttnTick = std::chrono::milliseconds(500);
inline constexpr AttnDuration kAttnHookWait = std::chrono::seconds(105);
inline constexpr AttnDuration kAttnMinNewAttn = std::chrono::seconds(30);
inline constexpr AttnDuration kAttnHookQuiet = std::chrono::minutes(30);

// Limits of the state.
inline constexpr std::size_t kAttnQueueMax = 8;         // queued blocking requests
inline constexpr std::size_t kAttnTailMax = 4096;       // output tail bytes
inline constexpr std::int64_t kAttnOutClear = 512;      // output bytes that clear an item
inline constexpr int kAttnHookBudget = 30;              // non-working events per window
inline constexpr int kAttnWorkBudget = 600;             // working events per window
inline constexpr AttnDuration kAttnRateWindow = std::chrono::seconds(60);
inline constexpr AttnDuration kAttnHeurGap = std::chrono::seconds(30);  // a changed prompt
inline constexpr int kAttnHeurLines = 6;
inline constexpr std::size_t kAttnToolMax = 64;
inline constexpr std::size_t kAttnDetailMax = 8192;
inline constexpr std::size_t kAttnMsgMax = 300;
inline constexpr std::string_view kAttnCutMark = "\u27e6cut\u27e7";  // 9 bytes

// Decision texts.
inline constexpr std::string_view kAttnAllow = "allow";
inline constexpr std::string_view kAttnDeny = "deny";
inline constexpr std::string_view kAttnAllowGrant = "allow_grant";

// The attention settings and hooks of the session manager. Zero durations take their
// defaults in norm; negative ones stay (a negative Tick runs no loop).
struct AttnConfig {
  std::function<bool()> Enabled;  // absent: enabled
  std::string StateDir;
  AttnDuration Quiet{0};        // 3 s: output quiet time before the tail is examined
  AttnDuration IdleAfter{0};    // 60 s: quiet time that makes a working session idle
  AttnDuration VisFor{0};       // 45 s: one visibility report of a phone
  AttnDuration Tick{0};         // 500 ms: period of the attention loop
  AttnDuration HookWait{0};     // 105 s: hold of a blocking hook of a terminal session
  AttnDuration ExtHookWait{0};  // 105 s: the same for an external session
  std::function<AttnDuration()> ExtIdle;
  std::function<bool()> PushPath;
  std::function<AttnDuration()> StallAfter;
  std::function<bool()> AutoContinue;
  // Process liveness: (alive, known).
  std::function<std::pair<bool, bool>(std::int64_t pid)> PidAlive;
  AttnDuration MinNewAttn{0};  // 30 s: gap before the same heuristic prompt again
  AttnDuration HookQuiet{0};   // 30 min: output heuristics off after a hook event
  // Called under the manager's lock when the owner's view of the inbox changes; must
  // not block.
  std::function<void()> OnChange;
  std::function<base::SysTime()> Now;  // absent: the wall clock
  std::string DeviceID;
  std::function<bool()> PhoneActions;

  // Fills the defaults.
  void norm();
  bool enabled() const { return !Enabled || Enabled(); }
  base::SysTime now() const;
};

// The decision channel of one blocking request: room for one text, offered once and
// never waited for by the offering side. The socket task that holds the waiting hook
// waits on it together with its own give-up and end signals, so that one wait covers
// all of them. Thread-safe.
class AttnDecisionChan {
 public:
  enum class Woke { Decision, GiveUp, End, Timeout };

  // Puts a decision there unless one already is; never blocks.
  bool offer(std::string_view decision);
  // The decision waiting there, taken without waiting.
  std::optional<std::string> tryTake();
  // Whether a decision waits there (it stays).
  bool pending();
  // The holder's signals: a give-up line arrived (a second pending one is dropped); its
  // reader ended.
  void giveUp();
  void end();
  // Waits until a decision, a give-up or an end signal is there, or the deadline
  // passes; a decision comes first, then a give-up, then the end. Consumes the give-up
  // signal it reports.
  Woke wait(std::chrono::steady_clock::time_point deadline);
  // Whether the reader has ended (for the linger after a reply).
  bool waitEnd(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
  bool giveUp_ = false;
  bool ended_ = false;
};
using AttnDecision = std::shared_ptr<AttnDecisionChan>;
AttnDecision newAttnDecision();

// One queued blocking permission request.
struct attnReq {
  std::string attn;
  std::string agent;
  std::string tool;
  std::string detail;
  std::string msg;
  std::int64_t detailLen = 0;
  std::int64_t detailLines = 0;
  std::int64_t detailHidden = 0;
  std::int64_t hidLns = 0;
  std::int64_t msgHidden = 0;
  bool toolCut = false;
  AttnDecision decide;
};

// The supervision record of process control, stall supervision and external sessions;
// the state writes the fields below, the features that own the rest add theirs.
struct attnExtra {
  bool ext = false;             // the session is external
  bool fromScreen = false;      // the open usage-limit item came from the screen
  bool turnOpen = false;        // the agent is inside a turn
  std::int64_t pid = 0;         // the agent's process id from hook events
  base::SysTime progressAt{};   // the last hook event or input
  base::SysTime inputAt{};      // the last input
  std::string screen;           // the last screen signature
  base::SysTime until{};        // the open usage limit's reset time; zero: unknown
  bool autoCont = false;        // an automatic continuation is armed; input clears it
  pcRef autoRef;                // the agent process when the limit was armed
  base::SysTime lastAuto{};     // the last automatic continue of this session
  // A short note shown while no item is open ("resumed"), its id and when it was set.
  std::string note;
  std::string noteID;
  base::SysTime noteAt{};
  int workCount = 0;            // working hook events in the rate window
  // Process control: the agent process, its token (16 hex digits, drawn anew whenever
  // agRef changes; empty exactly when agRef is zero), and whether an agent resumed
  // outside its terminal's foreground is found stopped again (the item's "fg").
  pcRef agRef;
  std::string agTok;
  bool needFg = false;
};

// The record of login forwarding, uploads and takeover hints: their features add its
// fields.
struct attnMoreSess {
  // Login forwarding.
  std::string cwd;                 // an external agent's working directory (<= 1024 bytes)
  std::optional<AttnLogin> login;  // the link of the open "login" item
  bool fromScreen = false;         // the open login or keychain item came from the screen
  std::string seenSig;             // the last finding raised or refused
  pcRef urlFg;                     // the foreground job when a possible link last arrived
  std::string urlFgTool;           // its login tool
  // Takeover hints: the last hook event of a browser tool (zero: none), the signature of
  // the last screen hint, and the session's key in the hint rates (0: none drawn yet).
  base::SysTime browserAt{};
  std::string hintSig;
  std::uint64_t hintKey = 0;
};

// The attention state of one session.
struct attnSess {
  std::string token;
  std::string state{kAttnIdle};
  std::string attn;  // the open item's id; empty when none
  std::string kind;
  std::string agent;
  std::string src;
  std::string tool;
  std::string detail;
  std::string msg;
  std::int64_t msgHidden = 0;
  std::int64_t detailLen = 0;
  std::int64_t detailLines = 0;
  std::int64_t detailHidden = 0;
  std::int64_t detailHiddenLines = 0;
  std::deque<attnReq> queue;  // oldest first, at most kAttnQueueMax
  bool toolCut = false;
  int overflow = 0;  // blocking requests refused "busy"
  base::SysTime since{};
  AttnDecision decide;  // present while a blocking hook waits for the open item
  base::SysTime hooked{};  // zero: no hook event accepted yet
  std::string tail;
  base::SysTime lastOut{};
  bool activity = false;
  std::int64_t outAfterWait = 0;
  base::SysTime lastHeur{};
  std::string lastHeurTail;
  base::SysTime hookWindow{};
  int hookCount = 0;
  bool exited = false;
  bool frozen = false;
  attnExtra x;
  attnMoreSess y;

  // An open item: an id while waiting, done or error.
  bool hasItem() const;
  // Starts a new open item: releases every queued request and the open one with the
  // empty text, clears the item, then sets state, kind, src, a new id and since.
  void begin(base::SysTime now, std::string_view state, std::string_view kind,
             std::string_view src);
  // Empties the open item's texts and counters (overflow only with an empty queue);
  // leaves state and decide.
  void clearAttn();
  // Makes the oldest queued request the open item; false with an empty queue.
  bool promote(base::SysTime now);
  // Moves the shown fields of r (its id, tool, detail and message, with their lengths and
  // what was cut) into the open item; r's agent and decision are left to the caller.
  void showRequest(attnReq& r);
  // Withdraws the request with this id whose hook stopped waiting; false when no queued
  // or open answerable request has it.
  bool hookGone(std::string_view id, base::SysTime now);
  // Releases every queued request and the open item's channel with the empty text.
  void releaseAll();
  // Appends output to the tail, keeping its last kAttnTailMax bytes.
  void addTail(std::string_view bytes);
};

// The cut of a message: its clean text whole when it fits kAttnMsgMax bytes and
// nothing was declared beyond it, else a clean prefix followed by the cut mark; second
// is the bytes left out.
std::pair<std::string, std::int64_t> msgCut(std::string_view msg, std::int64_t declared);

// A request built from a hook event, its texts cut to their limits, with a new id and
// no decision channel.
attnReq newAttnReqFromHook(std::string_view agent, const HookEvent& ev);

}  // namespace mossgate::termhost
