// Code terminals: the code-mode authorizer's side of terminals opened with the access
// code. The Authorizer (authorizer.h) runs the host side of the key exchange (cpace.h)
// with its limits, keeps the code-terminal state below under its lock, and persists the
// device attempts, the automatic pause and the hold in "code_term.json" in its state
// directory. This file holds the state, the results and the words; the methods are the
// Authorizer's (implemented in term.cpp).
//
// Limits: at most 2 exchanges in flight; 5 unconfirmed attempts per wallet in 15 minutes;
// 50 unconfirmed attempts of wallets other than the owner's in 24 hours set the automatic
// pause, which refuses those wallets until its last attempt is 24 hours old. The person at
// the computer may hold code terminals (EndAndPause) until ResumeTerm; a damaged state
// file holds them too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/timefmt.h"

namespace mossgate::deskhost::codemode {

inline constexpr std::string_view kTermFile = "code_term.json";
inline constexpr std::size_t kMaxTermFileBytes = 8192;
// Device attempt times kept when the file is loaded.
inline constexpr std::size_t kTermKeptDevice = 100;
inline constexpr std::chrono::minutes kTermWalletWindow{15};
inline constexpr std::chrono::hours kTermDeviceWindow{24};
inline constexpr std::size_t kTermWalletLimit = 5;
inline constexpr std::size_t kTermDeviceLimit = 50;
inline constexpr std::size_t kTermMaxWallets = 4096;
inline constexpr int kTermMaxInFlight = 2;
// Every fifth unconfirmed attempt is told as "code_term_fail".
inline constexpr int kTermFailEvery = 5;
// What a wrong controller tag costs.
inline constexpr std::chrono::seconds kTermWrongTagWait{1};
// The prompt ends this long before the confirm context's deadline.
inline constexpr std::chrono::milliseconds kTermPromptMargin{500};
// A prompt shorter than or equal to this is not shown.
inline constexpr std::chrono::seconds kTermMinPrompt{1};

// Refusal words.
inline constexpr std::string_view kCodeTermOff = "code_term_off";
inline constexpr std::string_view kCodeTermThrottled = "code_term_throttled";
inline constexpr std::string_view kCodeTermBusy = "code_term_busy";
inline constexpr std::string_view kCodeTermProof = "code_term_proof";
inline constexpr std::string_view kCodeOffRand = "code_off:rand";
inline constexpr std::string_view kCodeOffCPace = "code_off:cpace";
// Events told to OnEvent (client OS 0, empty address).
inline constexpr std::string_view kEventCodeTermPaused = "code_term_paused";
inline constexpr std::string_view kEventCodeTermFail = "code_term_fail";

// The answer of the confirm function: an empty reason admits, and the code session then
// carries gen.
struct TermConfirm {
  std::string reason;
  std::uint64_t gen = 0;
};
using TermConfirmFn =
    std::function<TermConfirm(const base::ContextPtr& ctx, base::ByteView controllerTag, std::string_view who)>;

// The answer of BeginTerm, shaped like the terminal host's record: on success (empty
// reason) the host's message, the host tag and both functions; on refusal none of them.
// Whichever of confirm and abort runs first releases the exchange's slot; the
// authorizer must outlive both functions.
struct TermBegin {
  base::Bytes msg;
  base::Bytes tag;
  TermConfirmFn confirm;
  std::function<void()> abort;
  std::string reason;
};

// The code-terminal state, guarded by the authorizer's lock (the generation is the
// authorizer's termGen_).
struct termState {
  std::map<std::string, std::vector<base::SysTime>> wallets;  // unconfirmed, last 15 minutes
  std::vector<base::SysTime> device;                          // other wallets', last 24 hours
  int inFlight = 0;
  bool loaded = false;
  bool autoPaused = false;
  bool held = false;
  int failures = 0;
};

}  // namespace mossgate::deskhost::codemode
