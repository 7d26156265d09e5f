// The attention feature in the session manager: it gives every session spawned while
// attention is on its attention state (attnSess, in the feature's slot of the session)
// and the hook token and socket path in the shell's environment, follows the session's
// output, input and exit, applies the hook events that arrive on "attn.sock", runs the
// periodic attention tick with its heuristic prompts, and keeps the token across a
// hand-over to the session keeper.
//
// Locking: every attnSess and the whole of AttnConfig are guarded by the manager's lock.
// Methods whose names end in "Locked", and the seam hooks that feature.h marks so, expect
// it held and never block (a decision is offered on a channel with room for one; the
// OnChange callback must not block). attnHookEvent, attnHookAbandon and AttnTick take the
// lock themselves and must be called without it. The callouts (AttnCallouts) are fixed
// at construction.
//
// Ownership: shared with the runtime, the manager and the socket's tasks; serves one
// manager.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/termhost/attn/event.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/attn/inbox.h"
#include "pkg/termhost/attn/sock.h"
#include "pkg/termhost/attn/state.h"
#include "pkg/termhost/session/feature.h"

namespace mossgate::termhost {

// The outcome of one hook event: a non-empty reason refuses it; otherwise decide is
// present when the agent must wait for the owner (and id names its request).
struct AttnHookResult {
  AttnDecision decide;
  std::string id;
  std::string reason;
};

// Refusal words of a hook event.
inline constexpr std::string_view kAttnRefuseOff = "off";
inline constexpr std::string_view kAttnRefuseSession = "session";
inline constexpr std::string_view kAttnRefuseToken = "token";
inline constexpr std::string_view kAttnRefuseRate = "rate";
inline constexpr std::string_view kAttnRefuseEvent = "event";
inline constexpr std::string_view kAttnRefuseBusy = "busy";

// The outcome of a process-control request: a refusal word (empty: done), whether the
// agent was resumed outside its terminal's foreground, whether some processes were left
// out.
struct AttnCtlResult {
  std::string err;
  bool bg = false;
  bool partial = false;
};

// The capability items of the other attention features: each slot belongs to one
// feature, which sets it when it is installed, and answers its items (";attngit=1" ...)
// or "" while the feature is off. AttnFeature::capsLocked joins them in the one order
// that phones read (the order of the members here), whatever order the features were
// installed in. Called with the manager's lock held. The share slot answers its item
// without the separator ("share=1"); it comes before the attention items.
struct AttnCapSlots {
  using Fn = std::function<std::string(const Manager&)>;
  Fn share;  // guest sharing
  Fn aic;    // computer use from the phone
  Fn mon;    // the resource and cost monitor
  Fn git;    // git actions
  Fn rec;    // session recordings
  Fn runs;   // agent runs and their respawn
  Fn appr;   // phone approvals
  Fn boot;   // boot resume
  Fn tko;    // browser takeover
  Fn chg;    // the changes view
  Fn up;     // phone uploads
  Fn login;  // login forwarding
  Fn sec;    // the owner's security settings
  Fn task;   // scheduled tasks
  Fn ai;     // AI help (always last)
};

// The points where other attention features (stall supervision, login forwarding,
// takeover hints, external sessions, process control, uploads, recordings, agent runs,
// the takeover and agent-run lines of the socket) join the state's rules. Each absent
// one adds nothing. All but the socket handlers and tkoLift are called with the
// manager's lock held and must not block.
struct AttnCallouts {
  // Applying a hook event: the usage-limit check of a non-working event, the login and
  // browser notes, the takeover hint (with the session's label).
  std::function<void(Manager&, attnSess&, base::SysTime, const HookEvent&)> limitFromHook;
  std::function<void(Manager&, attnSess&, base::SysTime, const HookEvent&)> moreHook;
  std::function<void(Manager&, attnSess&, std::string_view label, base::SysTime, const HookEvent&)>
      tkoHintHook;
  // Output, before the state sees it.
  std::function<void(Manager&, Session&, attnSess&, base::ByteView)> loginNoteOutput;
  // The tick, per live session: (session, state, now, quiet time, a hook event is recent).
  std::function<void(Manager&, Session&, attnSess&, base::SysTime, AttnDuration, bool)> stallTick;
  // The screen checks of login forwarding and takeover hints, same arguments; stall
  // supervision runs them inside stallTick after its usage-limit check (the tick itself
  // runs them when there is no stallTick), never for a frozen session.
  std::function<void(Manager&, Session&, attnSess&, base::SysTime, AttnDuration, bool)> loginTick;
  // External agent sessions: the event (absent: refused "session"), a withdrawn request
  // (true when one of them dropped it), their part of the tick.
  std::function<AttnHookResult(Manager&, const HookEvent&)> extHookEvent;
  std::function<bool(Manager&, std::string_view id, base::SysTime)> extHookGone;
  std::function<void(Manager&, base::SysTime)> extTickLocked;
  // Stall supervision of one external session's state (it has no screen), run by the
  // external tick for each entry; and whether such a state must not expire yet (a
  // stalled item while its agent lives, a usage limit until shortly after its reset).
  std::function<void(Manager&, attnSess&, base::SysTime)> extStallTick;
  std::function<bool(const attnSess&, base::SysTime)> extKeep;
  // Releases external waits that may no longer block; run first on every change.
  std::function<bool(Manager&)> extReleaseLocked;
  // The items of the external sessions the inbox shows, in order (owner only); the
  // state and label of a shown external session that an answer names (null: none);
  // whether its pending exec request names a grant runner; an answer to it by a client
  // (its label). Lock held.
  std::function<std::vector<AttnItem>(Manager&, base::SysTime)> extItems;
  std::function<std::pair<attnSess*, std::string>(Manager&, std::uint32_t sid)> extTarget;
  std::function<bool(Manager&, std::uint32_t sid)> extGrantRunner;
  std::function<void(Manager&, std::uint32_t sid, std::string_view label)> extAnswered;
  // The rest of the tick, in this order; tkoHintTickLocked returns the takeovers to
  // lift, each lifted by tkoLift from a task of its own without the lock.
  std::function<void(Manager&)> pcTickLocked;
  std::function<void(Manager&, base::SysTime)> upTickLocked;
  std::function<void(Manager&, base::SysTime)> recSweepLocked;
  std::function<void(Manager&, base::SysTime)> runTickLocked;
  std::function<std::vector<std::string>(Manager&, base::SysTime)> tkoHintTickLocked;
  std::function<void(Manager&, const std::string& id)> tkoLift;
  // The terminal writes queued under the lock: returns the work that carries them out
  // after the lock is released (empty: none).
  std::function<std::function<void()>(Manager&)> takeWritesLocked;
  // Connections of the socket whose first line names another feature ("t"). They own
  // the rest of the connection (no lock); it is closed when they return.
  std::function<void(Manager&, int fd, AttnLineReader&, std::string_view line)> serveTakeover;
  std::function<void(Manager&, int fd, AttnLineReader&, std::string_view line)> serveAgentRun;

  // ---- The inbox and the attention frame ----
  // The current report key (absent: no key function; nullopt: no key now).
  std::function<std::optional<AttnKeyInfo>()> reportKey;
  // The items other features add for the owner (external sessions, boot, monitor,
  // takeover, tasks, computer use), in that order, for the client (null: the owner's
  // full view). Lock held.
  std::function<std::vector<AttnItem>(Manager&, Client*, base::SysTime)> moreItems;
  // Fields other features add to one item of a terminal session. Lock held.
  std::function<void(Manager&, const attnSess&, AttnItem&)> fillItem;
  // Capability items of the other attention features, one slot each (lock held).
  AttnCapSlots caps;
  // Handlers of the attention frame's operation bytes that other features own (0x10,
  // 0x1a, 0x20 with the body after the byte, 0x40 ...) and of the "more" bytes 0x30 to
  // 0x36 (the body after the byte). Called without the lock; an absent one answers
  // error 1 "not available". A non-empty word is a protocol error.
  std::map<std::uint8_t, std::function<std::string(Client&, const FrameRef&)>> frameOps;
  std::map<std::uint8_t, std::function<std::string(Client&, const FrameRef&)>> moreOps;
  // Whether a guest may answer its session's request: (client, sid, choice), lock held.
  // Absent: no guest answers.
  std::function<bool(Client&, std::uint32_t sid, std::string_view choice)> guestMayAnswer;
  // An answer to the AI task item (the reserved sid kAttnAicSid) by a permitted client
  // (lock held). Absent: answered "not_available".
  std::function<AttnResult(Client&, const AttnAnswer&)> aicAnswer;
  // The choice "send" (lock held): a refusal, or the bytes to type into the session.
  std::function<std::pair<std::string, std::string>(Manager&, attnSess&, Session*,
                                                    std::string_view key)>
      sendKey;
  // The choice "ctl" (lock held) on a session's state (session null for an external
  // one): a refusal word, or the work that carries the operation out once the lock is
  // released. Absent: refused "not_supported".
  std::function<std::pair<std::string, std::function<AttnCtlResult()>>(
      Manager&, attnSess&, Session*, std::uint32_t sid, std::string_view op, std::string_view tok)>
      ctlCheck;
};

class AttnFeature final : public FeatureOf<attnSess, attnClient> {
 public:
  // cfg is copied and normalised; socketPath (may be empty) is given to shells.
  explicit AttnFeature(AttnConfig cfg, std::string socketPath = {}, AttnCallouts callouts = {});

  FeatureInfo info() const override;

  const AttnConfig& config() const { return cfg_; }
  const AttnCallouts& callouts() const { return co_; }
  const std::string& socketPath() const { return sock_; }

  // ---- Seam hooks ----
  void sessionStartingLocked(Manager& m, Session& s, std::vector<std::string>& env) override;
  void sessionOutputLocked(Manager& m, Session& s, base::ByteView data) override;
  void sessionInputLocked(Manager& m, Session& s) override;
  void sessionExitedLocked(Manager& m, Session& s, int code) override;
  void keepLocked(const Manager& m, const Session& s, keepSnap& snap) override;
  void adoptedLocked(Manager& m, Session& s, const keepSnap& snap) override;
  void tick(Manager& m) override;
  std::string serveFrame(Client& c, const FrameRef& f) override;
  void clientGoneLocked(Client& c, std::uint8_t endReason) override;
  std::string capsLocked(const Manager& m, std::string text) override;

  // ---- Under the lock ----

  // The session's attention state; null when it has none.
  attnSess* stateLocked(const Session& s) const { return part(s); }
  // Output, typing and exit of a session (also called by the features that type).
  void attnOutput(Manager& m, Session& s, base::ByteView data);
  void attnInput(Manager& m, Session& s);
  void attnExited(Manager& m, Session& s, int code);
  // One tick.
  void attnTickLocked(Manager& m);
  // Applies one event to one state at now.
  AttnHookResult attnApplyHook(Manager& m, attnSess& a, base::SysTime now, const HookEvent& ev);
  // Withdraws the request id of a hook that stopped waiting.
  void attnHookGoneEvLocked(Manager& m, std::string_view id, const HookEvent& ev);
  // The owner's view of the inbox changed: pushes each subscribed client's document
  // when it differs from the last one sent, and calls OnChange when the owner's list
  // changed.
  void attnChangedLocked(Manager& m);
  // The inbox for a client (null: the owner's full view).
  std::vector<AttnItem> attnItemsLocked(Manager& m, Client* c, base::SysTime now);
  // A client reported looking at the session recently and is attached to it.
  bool watchedLocked(Manager& m, const Session& s, base::SysTime now);
  // Whether the client may act as the owner.
  bool attnOwnerCtlLocked(const Client& c) const;
  // Sends the report key to the client when it is the owner's.
  void attnPostKeyLocked(Client& c);
  // The client's inbox record (null: none yet).
  attnClient* clientPartLocked(Client& c);
  const attnClient* clientPartLocked(const ManagedClient& c) const { return part(c); }
  // The answer of operation 0x04 (lock held): the result, and the bytes to type into a
  // session with that session.
  struct AnswerOut {
    AttnResult res;
    std::string bytes;
    SessionPtr session;
    std::function<AttnCtlResult()> ctl;  // a "ctl" answer's work, run without the lock
  };
  AnswerOut attnAnswerLocked(Client& c, std::string_view body);
  // The session a "more" request names: a live terminal session with an attention
  // state that the client may see (external sessions join here once they exist); a null
  // state when there is none.
  std::pair<SessionPtr, attnSess*> attnMoreSessionLocked(Client& c, std::uint32_t sid);
  // Queues the result of a "more" operation (0xB1) for the client.
  static void postXRes(Client& c, const AttnXRes& r);
  // The rules shared with signed phone decisions.
  std::string attnTooSoon(const attnSess& a) const;
  void attnDecideLocked(attnSess& a, bool approve);
  void attnAnswerDoneLocked(Manager& m, attnSess& a, std::uint32_t sid, std::string_view name,
                            std::string_view label, std::string_view choice, std::size_t len);

  // ---- Without the lock ----

  // One hook event from the socket.
  AttnHookResult attnHookEvent(Manager& m, const HookEvent& ev);
  // A held hook gave up, hung up or timed out: withdraws its request and returns a
  // decision already offered on its channel, or the empty text.
  std::string attnHookAbandon(Manager& m, std::string_view id, const AttnDecision& ch,
                              const HookEvent& ev);
  // One tick with the lock taken, then the queued terminal writes after it.
  void AttnTick(Manager& m);
  // The report items of the owner's inbox (empty when attention is off).
  std::vector<AttnReportItem> AttnSnapshot(Manager& m);
  // The report key changed: sends it to every subscribed client.
  void AttnKeyChanged(Manager& m);

 private:
  AttnConfig cfg_;
  std::string sock_;
  AttnCallouts co_;
  std::string sig_;  // the owner's list at the last OnChange

  std::string serveMore(Client& c, const FrameRef& f);
};

// Writes all of bytes into the session's terminal as typing, under its input lock;
// stops at an error or a write that takes nothing. Call without the manager's lock.
void attnTypeInto(const SessionPtr& s, std::string_view bytes);

}  // namespace mossgate::termhost
