// The code-mode authorizer: admits desktop controllers that present the computer's
// current access code instead of an owner signature. Code mode must be switched on by
// root for this device ("code_mode"), needs the owner pin, and keeps the code in the
// owner's "code.json"; every admission is confirmed by the Ky service
// ("deskHostCodeAuth", whose allow must be signed with the pinned allow key) and, when
// the switch asks for it, by the person at the computer. Wrong codes are slowed down by
// the throttle and finally pause code mode; an admitted controller may come back for a
// while through its reconnect grant (grants.h). The Mux (mux.h) routes tokens between
// this authorizer and the owner-wallet one; the desktop host is given the Mux.
//
// Set the public fields before the first call and leave them alone afterwards; the hooks
// must be safe to call from any thread. Locking: one mutex guards the last code seen,
// the two pauses, the reconnect tables, the wrong-code set and the code-terminal
// generation; the throttle has its own lock. Nothing that reads a file, calls the Ky
// service, prompts or sleeps runs under the mutex, so a decision may wait for seconds;
// every decision therefore checks the code again (still) after its waits. Thread-safe;
// not copyable; share it through a shared_ptr.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/timefmt.h"
#include "pkg/deskhost/auth/asker.h"
#include "pkg/deskhost/auth/authorizer.h"
#include "pkg/deskhost/codemode/files.h"
#include "pkg/deskhost/codemode/grants.h"
#include "pkg/deskhost/codemode/term.h"
#include "pkg/deskhost/codemode/throttle.h"
#include "pkg/deskhost/ownerpin/pin.h"

namespace mossgate::deskhost::codemode {

// The Ky call's default limit.
inline constexpr std::chrono::seconds kDefaultKyTimeout{6};
// How long a prompt waits for the person at the computer by default.
inline constexpr std::chrono::seconds kDefaultPromptTimeout{30};
// The prompt's context ends this long after the prompt itself.
inline constexpr std::chrono::seconds kPromptGrace{1};
// What Check gives a code token beyond the prompt time.
inline constexpr std::chrono::seconds kCodeCheckExtra{12};
// Random bytes of the Ky call's nonce (written as twice as many hex digits).
inline constexpr std::size_t kKyNonceBytes = 16;
// The controller address sent to the Ky service is cut to this many bytes.
inline constexpr std::size_t kMaxKyControllerIP = 64;

// The Ky call.
inline constexpr std::string_view kMethodDeskHostCodeAuth = "deskHostCodeAuth";
// The event told when the throttle paused code mode, and the pause's reason in the file.
inline constexpr std::string_view kEventCodePaused = "code_paused";
inline constexpr std::string_view kPausedTooManyWrong = "too_many_wrong_codes";

// Reasons of State (code mode is off), without the "code_off:" prefix.
inline constexpr std::string_view kStateSeat = "seat";
inline constexpr std::string_view kStateNoSwitch = "no_switch";
inline constexpr std::string_view kStateSwitchInvalid = "switch_invalid";
inline constexpr std::string_view kStateOff = "off";
inline constexpr std::string_view kStateSwitchDevice = "switch_device";
inline constexpr std::string_view kStateNoPin = "no_pin";
inline constexpr std::string_view kStateNoCode = "no_code";

// Refusal and approval words.
inline constexpr std::string_view kCodeOff = "code_off";
inline constexpr std::string_view kCodeOffPrefix = "code_off:";
inline constexpr std::string_view kCodeOffChanged = "code_off:changed";
inline constexpr std::string_view kCodeOffGone = "code_off:gone";
inline constexpr std::string_view kNotCodeClaims = "code_not_code_claims";
inline constexpr std::string_view kCodePaused = "code_paused";
inline constexpr std::string_view kCodeWrong = "code_wrong";
inline constexpr std::string_view kOwnerSessionActive = "code_owner_session_active";
inline constexpr std::string_view kCodeNoAllowKey = "code_no_allow_key";
inline constexpr std::string_view kCodeKyUnreachable = "code_ky_unreachable";
inline constexpr std::string_view kCodeKyDenyPrefix = "code_ky_deny:";
inline constexpr std::string_view kCodeKyDenyMalformed = "code_ky_deny:malformed";
inline constexpr std::string_view kCodeKySignature = "code_ky_signature";
inline constexpr std::string_view kCodeClockSkew = "code_clock_skew";
inline constexpr std::string_view kPromptUnavailable = "prompt_unavailable";
inline constexpr std::string_view kPromptDenied = "prompt_denied";
inline constexpr std::string_view kApprovedOK = "ok";
inline constexpr std::string_view kApprovedResume = "resume";

// What State found: the switch as read, the code file, and an empty reason when code
// mode is on.
struct CodeState {
  codemode::Switch Switch;
  codemode::Owner Owner;
  std::string Reason;
};

// What current found: State, and whether code mode is paused (by the file or by the
// throttle).
struct CurrentCode {
  codemode::Switch Switch;
  codemode::Owner Owner;
  std::string Reason;
  bool Paused = false;
};

class Authorizer final : public auth::DeskAuthorizer,
                         public auth::CodeGate,
                         public auth::TimeoutPolicy,
                         public auth::SessionObserver {
 public:
  using SwitchResult = std::expected<codemode::Switch, std::string>;

  std::string DeviceID;                                  // this host's device id
  std::string Dir;                                       // state directory: "code.json" and its marker
  std::string SwitchPath;                                // the root "code_mode" switch
  std::function<SwitchResult()> SwitchRead;              // used instead of reading SwitchPath
  std::function<ownerpin::ReadResult()> Pin;             // reads the owner pin
  std::function<std::string()> PairedWallet;             // "" when unpaired
  bool Disabled = false;                                 // a team-seat daemon: code mode unavailable
  std::shared_ptr<auth::Caller> Ky;                      // the Ky service client
  base::Bytes AllowKey;                                  // the service's Ed25519 key for code allows
  std::chrono::nanoseconds Timeout{0};                   // the Ky call's limit; 6 s when not positive
  std::shared_ptr<auth::Asker> Asker;                    // prompts at the computer
  std::chrono::nanoseconds PromptTimeout{0};             // 30 s when not positive
  std::shared_ptr<codemode::Throttle> Throttle;          // built with the defaults on first use when absent
  std::function<base::SysTime()> Now;                    // system time when absent
  // Waits d (a timer cut short when ctx ends, when absent).
  std::function<void(const base::ContextPtr& ctx, std::chrono::nanoseconds d)> Sleep;
  std::function<void(std::string_view reason)> OnRefuse; // told every refusal's reason
  // Told "code_paused" (and the code terminals' events) with the client OS and address.
  std::function<void(std::string_view event, std::uint32_t os, std::string_view ip)> OnEvent;
  std::function<bool()> OwnerActive;                     // an owner desktop session is active
  std::function<std::string()> OwnerWallet;              // the owner's wallet in lower case

  Authorizer() = default;
  Authorizer(const Authorizer&) = delete;
  Authorizer& operator=(const Authorizer&) = delete;

  // The switch, the code file and "" when code mode is on, else the first reason that it
  // is off (kState*, or an owner-pin reason). Reads the files every time.
  CodeState State();
  // State gives no reason.
  bool CodeModeOn() override;
  // For a code token the prompt time plus 12 s (42 s with the defaults); else 0.
  std::chrono::nanoseconds TimeoutFor(const auth::Claims& claims) override;
  // Decides a code token; every refusal (ErrCode 1, or the service's 1015, Kind "code")
  // is then told to OnRefuse.
  auth::Decision Authorize(const base::ContextPtr& ctx, const auth::Request& req) override;

  // Reconnect bookkeeping (grants.cpp); only kind "code" is handled.
  void SessionStarted(const auth::Request& req, std::string_view kind) override;
  void SessionEnded(const auth::Request& req, std::string_view kind, bool revoked) override;
  // The code was rotated because a code session started: live grants follow it.
  void CodeRotated(std::string_view newCode);

  // The code-terminal generation: advanced whenever the code changes after it had been
  // seen. Looks at the code first, so a change since the last look counts.
  std::uint64_t TermGen();

  // Code terminals (term.cpp). The host side of one exchange: the controller's message,
  // the channel identifier, the session identifier (the end-to-end transcript hash) and
  // the ticket's wallet in lower case.
  TermBegin BeginTerm(base::ByteView clientMsg, base::ByteView ci, base::ByteView sid, std::string_view wallet);
  // Code terminals may be used: code mode on and unpaused, not held, the switch allows
  // terminals and the code is a generated one (the automatic pause does not count).
  bool TermAllowed();
  // A code session opened: with rotate_each the code is rotated without advancing the
  // generation.
  void TermSessionStarted();
  // The automatic pause or the hold is set.
  bool TermPaused();
  // Forgets the device attempts and clears the automatic pause and the hold.
  void ResumeTerm();
  // Holds code terminals, rotates the code and looks at it (advancing the generation);
  // the new code, or "" without a state directory or when the rotation failed.
  std::string EndAndPause();

  // Internal steps, public for tests of their own rules.
  // The code as it is now: State, then under the lock notes a change of the code (or a
  // resume after a file pause), which advances the generation, clears the memory pause
  // and the wrong-code set, and after the lock resets the throttle's global list.
  CurrentCode current();
  // code is the current code of an unpaused code mode (constant-time comparison).
  bool still(std::string_view code);
  // Whether this wrong code was already tried since the last code change; records it
  // otherwise (the set starts over at 64).
  bool repeatWrong(std::string_view code);
  // Records a pending grant after a fresh admission.
  void approve(std::string_view code, base::SysTime approvedAt, const auth::Request& req);
  // Decides the request through its controller's grant when one matches.
  std::pair<bool, auth::Decision> resume(const base::ContextPtr& ctx, const codemode::Switch& sw,
                                         const codemode::Owner& owner, const auth::Request& req);

 private:
  auth::Decision authorize(const base::ContextPtr& ctx, const auth::Request& req);
  auth::Decision askKy(const base::ContextPtr& ctx, const auth::Request& req);
  auth::Decision ask(const base::ContextPtr& ctx, const auth::Request& req);
  void sleep(const base::ContextPtr& ctx, std::chrono::nanoseconds d);
  void init();
  base::SysTime now() const;
  bool ownerActive() const { return OwnerActive && OwnerActive(); }
  CodeHash keyedLocked(std::string_view text) const;
  void fileGrantLocked(std::map<std::string, grantPtr>& table, const grantPtr& g);

  void termLoadLocked();
  void termSaveLocked();
  void termPruneLocked(base::SysTime t);
  void termUnfail(const std::string& wallet, bool owner, bool recorded, base::SysTime t);
  std::string termPrompt(const base::ContextPtr& ctx, bool prompt, const std::string& code, std::uint64_t gen,
                         std::string_view who);

  std::once_flag initOnce_;
  std::shared_ptr<codemode::Throttle> throttle_;  // set once by init
  std::array<std::uint8_t, 32> key_{};            // set once by init

  std::mutex mu_;
  std::array<std::uint8_t, 32> codeHash_{};       // SHA-256 of the code seen last
  bool filePaused_ = false;                       // the code file was seen paused
  bool memPaused_ = false;                        // the throttle asked for a pause
  reconnects rc_;
  std::uint64_t termGen_ = 0;
  termState term_;
};

// The throttle with the values code mode uses: 4 free failures per source in 10
// minutes, then 1 s doubling up to 6 s; failures spaced 350 ms apart (60 s ahead at
// most); 100000 sources; a pause at 20 failures in 10 minutes or 100 in 24 hours.
std::shared_ptr<codemode::Throttle> defaultThrottle();

}  // namespace mossgate::deskhost::codemode
