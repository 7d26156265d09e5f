// Folder ky/: the Ky link and its upkeep, pairing, credentials and the host edition. May
// use every folder from proto/ up to access/.
//
// The owner daemon's client of the Ky service: the Ky link (one WebSocket of JSON calls
// matched by id, and pushes), host tickets for the relay connector and the service's
// feature switches (kyconn.cpp), the report calls of the attention, boot and seat
// features (kyconn_reports.cpp), the paired wallet and the desktop authorization calls
// (kyconn_desk.cpp), and the upkeep pass that keeps the host token and the link fresh
// (kyconn_upkeep.cpp).
//
// Ownership and lifetime: one KySource per owner daemon. It owns the link's connection
// and the link's tasks (one reader and one pinger per connection, up to four action
// tasks); the destructor drops the link and joins them all, so it must not run while
// another thread is inside one of its members. Callbacks must not outlive the objects
// they capture; they may be absent. Calls wait for their reply until their context ends
// or the link drops: callers pass a context with a deadline.
//
// Thread-safety: every public member may be called from any thread. Lock order:
// refreshMu_ (upkeep pass, taken without waiting), then dialMu_ (connecting), then mu_
// (link bookkeeping and each single write to the connection). No lock is held while a
// caller waits for a reply. Callbacks run on the task that triggers them: pushes on the
// link's reader (such a callback must not wait for a Ky call, since only the reader
// delivers replies), OnAttnAction on an action task, OnWallet on the upkeep pass.
//
// Errors are values: texts such as "not sent" and "no answer", and TicketError values
// that carry a TicketRefusal ("not_paired", "imonline_refused", ...). Nothing throws,
// and no message from the service can crash the reader: malformed input is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/taskgroup.h"
#include "pkg/base/timefmt.h"
#include "pkg/deskhost/auth/authorizer.h"
#include "pkg/net/websocket.h"
#include "pkg/termhost/access/cli.h"
#include "pkg/termhost/access/code_term.h"
#include "pkg/termhost/ky/credentials.h"
#include "pkg/termhost/store/identity.h"
#include "pkg/termhost/access/ticket_source.h"

namespace mossgate::termhost {

// ---- Process-wide hooks ---------------------------------------------------------------

// Whether desktop code mode is active (an owner PIN is set up and code mode is on): the
// Ky link may then connect with the desk token, and the token refresh asks for one.
// Installed and cleared by the desktop side; an absent hook counts as false.
void SetCodeModeActive(std::function<bool()> hook);
bool CodeModeActive();
// Whether code terminals are allowed: sent with host-ticket requests, and gates the
// desk-token fallback of host tickets. An absent hook counts as false.
void SetCodeTermAllowed(std::function<bool()> hook);
bool CodeTermAllowed();

// ---- The "registration_lost" marker --------------------------------------------------

inline constexpr std::string_view kRegistrationLostFile = "registration_lost";
// dir + "/registration_lost".
std::string registrationLostPath(const std::string& dir);
// True while the marker exists (the service reported the device unknown).
bool RegistrationLost(const std::string& dir);
// on: writes the marker (mode 0600) holding the local time in RFC 3339 form; off:
// removes it, a missing file being no error.
std::expected<void, std::string> setRegistrationLost(const std::string& dir, bool on);

// ---- Package helpers ----------------------------------------------------------------

// The token the link connects with: the host token when TokenValid(now, margin); else,
// while code mode is active and DeskValid(now, margin), the desk token; else "".
std::string onlineToken(base::SysTime now, std::chrono::nanoseconds margin, const Credentials& c);
// The link URL for a service base URL: checked with CheckServerURL (whose error is
// returned), "https://" → "wss://", "http://" → "ws://", then "/websocket".
std::expected<std::string, std::string> wsURLFor(std::string_view base);
// A pairing fingerprint ("abcd ef01 ...") as a key id: spaces removed, exactly 32
// lower-case hexadecimal digits left, the first 16 of them; else "".
std::string fpToKeyID(std::string_view fp);

// ---- Configuration ------------------------------------------------------------------

// Opens one link connection to url with the given request headers.
using KyDialer = std::function<std::expected<std::unique_ptr<net::WebSocket>, std::string>(
    const base::ContextPtr& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers)>;
// The daemon's dialer: 15-second handshake, proxy settings of the environment, the
// system's trust store.
KyDialer DefaultKyDialer();

struct KySourceConfig {
  std::string Dir;                  // state directory: credentials.json, config.json, the marker
  std::optional<termhost::Identity> Identity;  // its public point goes with "termHostTicket"
  std::function<void(bool enabled)> OnPolicy;
  std::function<void(const std::string& wallet)> OnWallet;  // "" after a refused wallet
  std::function<void()> OnReconnect;
  std::function<void(const std::vector<std::string>& delegIDs)> OnCliRevoked;
  std::function<void(const CliKeySeen& key)> OnCliNew;
  std::function<void()> OnAttn;     // the attention or attention-action switch changed
  std::function<void(const std::string& rid, const std::string& action)> OnAttnAction;
  std::function<void(std::string_view line)> Audit;  // absent: lines are dropped
  KyDialer Dialer;                  // required
  std::function<base::SysTime()> Now;  // required: the wall clock
};

// A seat report: counts are sent only when known, clamped to 0..99.
struct SeatReport {
  std::string Admin;
  std::string Seat;
  std::optional<int> Agents;
  std::optional<int> Sessions;
};

// What a desktop call answers: the reply's integral "code" (-1 when missing or not an
// integer) and its "result" when that is an object.
using DeskReply = deskhost::auth::DeskReply;

// Error texts.
inline constexpr std::string_view kErrNotSent = "not sent";
inline constexpr std::string_view kErrNoAnswer = "no answer";
inline constexpr std::string_view kErrAttnOff = "attn: not enabled by Ky";
inline constexpr std::string_view kErrBootOff = "boot hint: not enabled by Ky";
inline constexpr std::string_view kErrSeatOff = "seat report: not enabled by Ky";
inline constexpr std::string_view kErrDeskUnreachable = "desk: Ky not reachable";
inline constexpr std::string_view kErrDeskMethod = "desk: unknown method";
inline constexpr std::string_view kErrAttnRefused = "attn: report refused";
inline constexpr std::string_view kErrAttnResultRefused = "attn: action result refused";
inline constexpr std::string_view kErrBootRefused = "boot hint: refused";
inline constexpr std::string_view kErrSeatRefused = "seat report: refused";

// The largest inbound link message; a larger one ends the connection.
inline constexpr std::size_t kKyMaxMessage = 262144;

class KySource final : public TicketSource, public CodeLinkView, public deskhost::auth::Caller {
 public:
  explicit KySource(KySourceConfig cfg);
  ~KySource() override;
  KySource(const KySource&) = delete;
  KySource& operator=(const KySource&) = delete;

  // One upkeep pass: token refresh decision, back-offs, the marker, pairing changes,
  // then the link's connect step. Returns at once when another pass runs.
  void Maintain(const base::ContextPtr& ctx);
  // Drops the link (its reader then fails every waiting call with "no answer") and joins
  // the reader and pinger of every dropped link, so that none outlives the call (but the
  // caller's own, when a hook of the link calls this). A later call may connect again.
  void Close();

  // A signed host ticket, or a refusal ("ky_unreachable", "no_answer", "rate", "busy",
  // "host_ticket_refused").
  std::expected<std::string, TicketError> HostTicket(const base::ContextPtr& ctx) override;

  bool AttnAllowed() const { return attnOK_.load(); }
  bool AttnActAllowed() const { return attnAct_.load() && attnOK_.load(); }
  bool CodeEnabled() const override { return codeOK_.load(); }
  bool BootHintAllowed() const { return bootOK_.load() && attnOK_.load(); }
  bool SeatsAllowed() const { return seatsOK_.load(); }

  std::expected<void, std::string> ReportAttn(const base::ContextPtr& ctx, std::string_view body, bool alert);
  // Live counts wanted by the service (within 10 minutes of a report it asked them for).
  bool CountsWanted() const;
  // ReportAttn with "live": {"w", "n", "d"} when counts are given; remembers whether the
  // service asks for counts.
  struct LiveCounts {
    int W = 0, N = 0, D = 0;
  };
  std::expected<void, std::string> ReportAttnLive(const base::ContextPtr& ctx, std::string_view body, bool alert,
                                                  std::optional<LiveCounts> counts);
  std::expected<void, std::string> SendAttnActionResult(const base::ContextPtr& ctx, std::string_view rid,
                                                        std::string_view result);
  std::expected<void, std::string> SendBootHint(const base::ContextPtr& ctx, bool on);
  std::expected<void, std::string> SendSeatReport(const base::ContextPtr& ctx, const SeatReport& report);

  // The paired owner wallet, or "" (unpaired, refused wallet, or not the expected one).
  std::string PairedWallet() const override;
  // "deskHostAuth", "deskHostRegister" or "deskHostCodeAuth" with the caller's params:
  // the desktop authorizers' Ky caller.
  std::expected<DeskReply, std::string> DeskCall(const base::ContextPtr& ctx, std::string_view method,
                                                 const base::Json& params) override;

  // Tests and the fuzzer: hands one inbound link message to the dispatcher as the
  // link's reader would (pushes reach the callbacks; a reply finds no waiting call
  // unless one waits). Runs on the caller's thread.
  void HandleMessageForTesting(std::string_view text);

 private:
  struct Link;
  struct Waiter;
  using KyError = TicketError;  // a text, and for refusals the refusal

  void audit(std::string_view line) const;

  // Link.
  std::expected<Credentials, KyError> ensureOnline(const base::ContextPtr& ctx);
  std::expected<base::Json, std::string> call(const base::ContextPtr& ctx, std::string_view method,
                                              std::string_view token, base::Json params);
  void dropConn();
  void readLoop(const std::shared_ptr<Link>& link);
  void pingLoop(const std::shared_ptr<Link>& link);
  void handleMessage(const std::shared_ptr<Link>& link, std::string_view text);
  void policyPush(const base::Json& result);
  void cliFields(const base::Json& result);
  void attnActionPush(const base::Json& msg);
  void setAttn(bool on);
  void setAttnAct(bool on);
  // Joins the finished tasks and drops the groups of links whose tasks all ended.
  void reapTasks();
  std::expected<base::Json, std::string> report(const base::ContextPtr& ctx, const std::function<bool()>& allowed,
                                                std::string_view offErr, std::string_view method,
                                                base::Json params, std::string_view refusedErr);

  // Upkeep (kyconn_upkeep.cpp).
  void refreshStep(const base::ContextPtr& ctx, base::SysTime now, bool forced);
  void keepOnline(const base::ContextPtr& ctx, base::SysTime now);

  const KySourceConfig cfg_;

  // Upkeep fields, under refreshMu_.
  std::mutex refreshMu_;
  base::SysTime nextRefresh_{};
  base::SysTime lastForced_{};
  std::atomic<bool> refreshDue_{false};
  int authFails_ = 0;
  base::SysTime authUntil_{};
  std::string authKey_;
  base::SysTime nextOnline_{};
  int onlineFails_ = 0;

  std::mutex dialMu_;

  // Link state, under mu_.
  std::mutex mu_;
  std::shared_ptr<Link> ws_;
  bool online_ = false;
  bool wasOn_ = false;
  std::uint64_t nextID_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;

  std::atomic<bool> attnOK_{false};
  std::atomic<bool> attnAct_{false};
  std::atomic<bool> codeOK_{false};
  std::atomic<bool> bootOK_{false};
  std::atomic<bool> seatsOK_{false};
  std::atomic<std::int64_t> countsUntil_{0};  // Unix nanoseconds
  std::atomic<int> actRunning_{0};            // action tasks holding a slot (at most 4)

  // Tasks of this object: each connection's reader and pinger in a group of that
  // connection, and the action tasks. Finished tasks are joined on the next connect or
  // action, the groups of dropped links by Close, and all of them by the destructor.
  // tasksMu_ may be held while taking mu_, never the other way round.
  struct LinkTasks {
    const Link* link = nullptr;  // the connection its reader and pinger serve
    base::TaskGroup tasks;
  };
  std::mutex tasksMu_;
  std::list<LinkTasks> linkTasks_;  // under tasksMu_
  base::TaskGroup actions_;
};

}  // namespace mossgate::termhost
