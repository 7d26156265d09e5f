// Code terminals: controllers admitted with the Mac's current access code.
//
// A code client holds a short-lived "term-code" ticket and proves knowledge of the
// access code in a CPace exchange carried in two extra sealed records after the
// end-to-end handshake. The exchange itself belongs to the code-mode authorizer, which
// the terminal host reaches through the CodeGate interface; CodeAuth is the daemon's one
// gate object in front of it: whether code terminals are allowed right now, whether they
// are watch-only, and who is told how many code terminals are live.
//
// Thread-safety: CodeAuth may be used from any thread. Its lock guards the installed
// gate, the live callback and the reading of WatchOnly; the gate, the switch and the
// callback are always called after the lock is released. Gate, Policy, Timeout and
// WatchOnly are set before the object is shared. Nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/session/actor.h"

namespace mossgate::termhost {

class HostPolicy;
// What the code policy reads of the Ky link (implemented by the Ky link, KySource):
// the service's code switch and the paired wallet. Both are safe to call from any thread.
class CodeLinkView {
 public:
  virtual ~CodeLinkView() = default;
  virtual bool CodeEnabled() const = 0;
  virtual std::string PairedWallet() const = 0;
};

// The answer of a code exchange's finish function: an empty reason and the code
// terminal's generation on success, otherwise the refusal word.
struct CodeFinish {
  std::string reason;
  std::uint64_t gen = 0;
};

// finish(context with a deadline, controller confirmation tag, controller id).
using CodeFinishFn =
    std::function<CodeFinish(const base::ContextPtr& ctx, base::ByteView tag, std::string_view who)>;

// The answer of BeginTerm. On success (empty reason) the host's CPace message, its
// 64-byte confirmation tag and both functions are set; on refusal none of them is.
struct CodeBegin {
  base::Bytes msg;
  base::Bytes tag;
  CodeFinishFn finish;
  std::function<void()> abort;
  std::string reason;
};

// The code-mode authorizer as the terminal host sees it. Implementations are
// thread-safe. Whichever of finish and abort runs first releases the exchange's slot in
// the authorizer; the other then does nothing.
class CodeGate {
 public:
  virtual ~CodeGate() = default;
  // Host side of CPace over the client's 32-byte message, bound to the channel
  // identifier and the end-to-end transcript hash; wallet is in lower case.
  virtual CodeBegin BeginTerm(base::ByteView clientMsg, base::ByteView ci, base::ByteView transcriptHash,
                              std::string_view wallet) = 0;
  // Code terminals may be used now.
  virtual bool TermAllowed() = 0;
  // The code terminal's generation; it changes when the access code is replaced.
  virtual std::uint64_t TermGen() = 0;
  // Told once per admitted code session.
  virtual void TermSessionStarted() = 0;
};

// Refusal words of code terminals.
inline constexpr std::string_view kCodeOff = "code_off";
inline constexpr std::string_view kCodeRoot = "code_root";
inline constexpr std::string_view kCodeTermOff = "code_term_off";
inline constexpr std::string_view kCodeProto = "code_proto";
inline constexpr std::string_view kCodeChanged = "code_changed";
inline constexpr std::string_view kCodeWatchOnly = "code_watch_only";
inline constexpr std::string_view kCodeSessionEnd = "code_session_end";

// Time allowed to finish an exchange after the confirmation arrives, when Timeout is
// not positive.
inline constexpr std::chrono::milliseconds kCodeDefaultTimeout{12000};

// The daemon's gate object for code terminals (one per daemon, built by the runtime).
// A null CodeAuth behaves as one without a gate.
class CodeAuth {
 public:
  CodeAuth() = default;
  CodeAuth(const CodeAuth&) = delete;
  CodeAuth& operator=(const CodeAuth&) = delete;

  // Gate given at construction; used while none is installed with SetGate.
  std::shared_ptr<CodeGate> Gate;
  // Extra host-side refusal for code clients (empty when allowed); absent: none.
  std::function<std::string()> Policy;
  // Time allowed to finish the exchange; not positive: kCodeDefaultTimeout.
  std::chrono::milliseconds Timeout{0};
  // The watch-only switch of code terminals; absent: off.
  std::function<bool()> WatchOnly;
  // The effective user id; absent: geteuid(). (Lets tests play a daemon run as root.)
  std::function<unsigned()> Euid;

  // Installs the run-time gate (null removes it); preferred over Gate.
  void SetGate(std::shared_ptr<CodeGate> gate);
  // Installs the callback told the number of live code sessions (null removes it).
  void SetOnLive(std::function<void(int)> fn);

  // The installed gate, else Gate.
  std::shared_ptr<CodeGate> gate() const;
  // Why code terminals are refused now; empty when allowed.
  std::string reason() const;
  // WatchOnly() when set, else false.
  bool watchOnly() const;
  // Tells the live callback, when set, the count.
  void onLive(int count) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<CodeGate> set_;
  std::function<void(int)> onLive_;
};

// reason() of a possibly absent CodeAuth.
std::string codeReason(const CodeAuth* a);

// The fields of a code record: "v" the integer 1, "minute" an integer, "ticket" a
// string; "cpace" a string, empty when absent or not a string. nullopt otherwise.
struct CodeFields {
  std::string ticket;
  std::int64_t minute = 0;
  std::string cpace;
};
std::optional<CodeFields> codeAuthFields(std::string_view record);

// The delegation id of a code client: "code-" + the first 8 bytes, in lower-case hex,
// of SHA-256("code:" + lower-case wallet + ":" + generation in decimal).
std::string codeDelegID(std::string_view wallet, std::uint64_t gen);

// The code actor: Kind "cli", Name "code", Code set, the wallet in lower case, Who,
// Perms {"shell"}, Expires now + 36500 days, DelegID as codeDelegID.
Actor codeActor(std::string_view wallet, std::uint64_t gen, std::string_view who, base::SysTime now);

// The host-side code policy: the policy's CodeReason; with a Ky link, "ky_code_off"
// while its code switch is off, "kill_switch" while the Ky service disabled the
// terminal feature, "logged_out" when paired but the policy's wallet is no address.
std::string codePolicy(const HostPolicy& policy, const CodeLinkView* ky);

// The CPace channel identifier: four items, each preceded by its length as unsigned
// LEB128: the label "mossgate-term-code-cpace:v1", the device id, SHA-256 of the host
// identity's public point, the ticket nonce.
base::Bytes TermCI(std::string_view deviceID, base::ByteView hostPoint, std::string_view nonce);

}  // namespace mossgate::termhost
