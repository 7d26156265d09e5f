// The seat requests of the system socket: the checks before the administrator is asked,
// the dialog, and the seat operation on a task of its own under a time limit.
#include "pkg/hostsys/seatreq.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "pkg/hostsys/prompts.h"
#include "pkg/hostsys/server.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::hostsys {

namespace {

using termhost::AuditLine;

// The one-place queue between the operation task and the waiting request.
struct SeatOutcome {
  std::mutex m;
  std::condition_variable cv;
  std::optional<SeatResult> result;
};

}  // namespace

std::string Server::seatDaemon(std::int64_t uid) const {
  if (uid < 1) return "off";
  std::shared_ptr<Child> kid;
  {
    std::lock_guard lk(mu);
    if (auto it = seatKids.find(static_cast<std::uint32_t>(uid)); it != seatKids.end()) kid = it->second;
  }
  if (!kid) return "off";
  if (kid->Running()) return "running";
  if (kid->Active()) return "starting";
  return "off";
}

Reply Server::SeatOp(const base::ContextPtr& ctxIn, const platform::PeerCred& peer, std::span<const std::uint8_t> auth,
                     SeatRequest req) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  const std::int64_t uid = peer.uid;
  if (!deps_.Seats || !deps_.Seats->Ops) return Reply::refused(replies::kSeatsUnavailable);
  if (deps_.Mode != "installed") return Reply::refused(replies::kBootstrap);
  if (auth.size() != 32) return Reply::refused(replies::kAuthMissing);
  if (uid < 1) return Reply::refused(replies::kSeatsRoot);
  auto account = deps_.Lookup(uid);
  if (!account || account->Name.empty()) return Reply::refused(replies::kUnknownUser);

  if (authBusyFor(uid)) return Reply::refused(replies::kBusy);
  if (!seatsLock.try_acquire()) return Reply::refused(replies::kBusy);
  // Released here on every refusal; once the operation task runs, by the task.
  bool lockHeld = true;
  struct Release {
    std::binary_semaphore& sem;
    bool& held;
    ~Release() {
      if (held) sem.release();
    }
  } release{seatsLock, lockHeld};

  auto refusedLine = [&] { return AuditLine("seats_refused").num("uid", uid).word("op", req.Op); };
  if (!deps_.EnsureRight() || !deps_.RightOK()) {
    log(refusedLine().word("reason", "authorization_right_unavailable"));
    return Reply::refused(replies::kRightUnavailable);
  }
  if (auto refused = approve(ctx, peer, auth, SeatPrompt(req, account->Name), refusedLine(), true))
    return *refused;
  req.By = "app uid:" + std::to_string(uid) + " (administrator approved)";

  const auto limit = deps_.Seats->OpLimit > std::chrono::nanoseconds::zero()
                         ? deps_.Seats->OpLimit
                         : std::chrono::nanoseconds(kSeatOpLimit);
  const base::ContextPtr limited = base::Context::withTimeout(ctx, limit);
  auto outcome = std::make_shared<SeatOutcome>();
  // The task keeps the seat lock until the operation and the daemons' upkeep are done,
  // however long the request waits.
  auto task = [this, limited, outcome, req, uid] {
    SeatResult result = deps_.Seats->Ops(limited, req);
    if (req.Op != "list") Ensure();
    log(AuditLine("seats_op")
            .num("uid", uid)
            .word("op", req.Op)
            .quoted("user", req.OSUser)
            .quoted("code", result.Code));
    {
      std::lock_guard lk(outcome->m);
      outcome->result = std::move(result);
    }
    outcome->cv.notify_all();
    limited->cancel();
    seatsLock.release();
  };
  lockHeld = false;
  try {
    seatOps_.Reap();
    seatOps_.Go(task);
  } catch (const std::system_error&) {
    task();  // no thread to be had: the operation runs on the request's own
  }

  auto wake = limited->onDone([outcome] {
    { std::lock_guard lk(outcome->m); }
    outcome->cv.notify_all();
  });
  std::optional<SeatResult> result;
  {
    std::unique_lock lk(outcome->m);
    outcome->cv.wait(lk, [&] { return outcome->result.has_value() || limited->done(); });
    result = std::move(outcome->result);
  }
  wake.reset();
  if (!result) {
    if (ctx->done()) {
      log(AuditLine("seats_op_gone").num("uid", uid).word("op", req.Op));
      return Reply::refused(replies::kClientGone);
    }
    log(AuditLine("seats_op_timeout").num("uid", uid).word("op", req.Op));
    return Reply::refused(replies::kSeatOpTimeout);
  }

  Reply reply = result->Code.empty() ? Reply::ok() : Reply::failed(result->Code, result->Message);
  if (result->Listed) {
    for (auto& row : result->Info.Seats) row.Daemon = seatDaemon(row.UID);
    reply.Seats = std::move(result->Info);
  }
  return reply;
}

}  // namespace mossgate::hostsys
