#include "pkg/hostsys/server.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/hostsys/floor.h"
#include "pkg/hostsys/layout.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::hostsys {

namespace {

using termhost::AuditLine;

constexpr std::string_view kNotInApplications = "the app is not directly in /Applications";
constexpr std::string_view kVersionUnreadable = "hostsys: app version unreadable";
constexpr std::string_view kClientGoneErr = "the client went away";
constexpr std::string_view kAuthTimedOut = "timed out waiting for an administrator";

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::New(Deps d) {
  const bool complete = d.PeerUID && d.Authorize && d.EnsureRight && d.RightOK && d.Lookup && d.AppVersion &&
                        d.BundleTrusted && !d.FloorPath.empty() && d.LegacyPresent && d.RemoveLegacy &&
                        d.UserStep && d.ReadOwner && d.WriteOwner && d.ReadOwnerGUID && d.WriteOwnerGUID &&
                        d.ReadPin && d.WritePin && d.Disabled && d.SetDisabled && d.Child;
  if (!complete) return std::unexpected(std::string("hostsys: incomplete deps"));
  if (d.Mode != "bootstrap" && d.Mode != "installed") return std::unexpected(std::string("hostsys: unknown mode"));
  if (d.Mode == "installed" && (!d.CheckUpdate || !d.Restart))
    return std::unexpected(std::string("hostsys: installed needs CheckUpdate, Restart"));
  if (d.Mode == "bootstrap" && (!d.InstallBinary || !d.Activate || !d.Handoff))
    return std::unexpected(std::string("hostsys: bootstrap needs InstallBinary, Activate, Handoff"));
  return std::make_unique<Server>(std::move(d));
}

Server::Server(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.ConsoleUID) deps_.ConsoleUID = [] { return std::int64_t{-1}; };
  if (deps_.AuthTimeout <= std::chrono::nanoseconds::zero()) deps_.AuthTimeout = kDefaultAuthTimeout;
}

std::int64_t Server::now() const {
  if (deps_.Now) return deps_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Server::CheckBundle() {
  if (deps_.Mode != "bootstrap") {
    std::lock_guard lk(mu);
    checked = true;
    return;
  }
  std::string trust, floor, version;
  bool notInApps = false;
  if (!BundleInApplications(deps_.Bundle)) {
    trust = kNotInApplications;
    notInApps = true;
  } else if (auto r = deps_.BundleTrusted(); !r) {
    trust = r.error().empty() ? "hostsys: bundle untrusted" : r.error();
  }
  if (trust.empty()) {
    auto v = deps_.AppVersion();
    if (!v) {
      floor = kVersionUnreadable;
    } else {
      version = *v;
      if (auto c = CheckFloor(deps_.FloorPath, version); !c) {
        floor = c.error();
      } else if (auto r = RaiseFloor(deps_.FloorPath, version); !r) {
        log(AuditLine("floor_write_failed").quoted("err", r.error()));
      }
    }
  }
  {
    std::lock_guard lk(mu);
    checked = true;
    trustErr = trust;
    trustNotInApps = notInApps;
    appVersion = version;
    floorErr = floor;
  }
  if (!trust.empty()) log(AuditLine("bundle_refused").quoted("err", trust));
  if (!floor.empty()) log(AuditLine("bundle_refused").quoted("version", version).quoted("err", floor));
}

std::expected<Account, std::string> Server::owner() const {
  auto uid = deps_.ReadOwner();
  if (!uid || *uid < 1) return std::unexpected(std::string("no_owner"));
  auto account = deps_.Lookup(*uid);
  if (!account) return std::unexpected(std::string("owner_changed"));
  auto guid = deps_.ReadOwnerGUID();
  if (!guid || guid->empty() || *guid != account->GUID) return std::unexpected(std::string("owner_changed"));
  return *account;
}

std::expected<Account, std::string> Server::gate() const {
  bool ok;
  bool notInApps;
  std::string trust, floor;
  {
    std::lock_guard lk(mu);
    ok = checked;
    trust = trustErr;
    notInApps = trustNotInApps;
    floor = floorErr;
  }
  auto refuse = [](std::string_view word) { return std::unexpected(std::string(word)); };
  if (!ok) return refuse("bundle_untrusted");
  if (!trust.empty()) return refuse(notInApps ? "not_in_applications" : "bundle_untrusted");
  if (!floor.empty()) return refuse(floor == kErrAppStateUnreadable ? "floor_corrupt" : "downgraded");
  if (deps_.LegacyPresent()) return refuse("pkg_install_present");
  if (deps_.Mode == "bootstrap") return refuse("no_owner");
  auto account = owner();
  if (!account) return account;
  if (auto pin = deps_.ReadPin(); !pin)
    return refuse(pin.error() == deskhost::ownerpin::kErrNoPin ? "pin_missing" : "pin_invalid");
  if (deps_.Disabled()) return refuse("disabled");
  return account;
}

std::string Server::Ensure() { return ensure(); }

std::string Server::Tick() {
  if (inSetOwner.load()) return "";
  return ensure();
}

std::string Server::ensure() {
  auto g = gate();
  const std::int64_t uid = g ? static_cast<std::int64_t>(g->UID) : -1;
  ensureSeats(g ? std::string_view() : std::string_view(g.error()), uid);
  if (!deps_.Child) return g ? "starting" : g.error();
  hostsys::Child& child = *deps_.Child;

  std::int64_t recorded;
  if (g) {
    {
      std::lock_guard lk(mu);
      recorded = childUID;
    }
    if (recorded != uid || !child.Active()) {
      child.Start(*g);
      std::lock_guard lk(mu);
      childUID = uid;
    }
    return child.Running() ? "running" : "starting";
  }
  {
    std::lock_guard lk(mu);
    recorded = childUID;
    childUID = -1;
  }
  if (recorded != -1 || child.Active()) {
    log(AuditLine("owner_daemon_off").word("state", g.error()));
    child.Stop();
  }
  return g.error();
}

void Server::StopChildren(bool keep) {
  std::vector<std::shared_ptr<hostsys::Child>> kids;
  {
    std::lock_guard lk(mu);
    for (const auto& [uid, kid] : seatKids) kids.push_back(kid);
    childUID = -1;
  }
  if (deps_.Child) kids.push_back(deps_.Child);
  std::vector<std::jthread> stops;
  stops.reserve(kids.size());
  for (auto& kid : kids) {
    auto stopOne = [kid, keep] { keep ? kid->StopKeep() : kid->Stop(); };
    try {
      stops.emplace_back(stopOne);
    } catch (const std::system_error&) {
      stopOne();  // no thread to be had: stop it here
    }
  }
  // The jthreads join as they go.
}

std::int64_t Server::ownerUID() const {
  auto uid = deps_.ReadOwner();
  return uid && *uid >= 1 ? *uid : -1;
}

bool Server::isOwner(std::int64_t uid) const {
  const std::int64_t o = ownerUID();
  return o >= 1 && o == uid && owner().has_value();
}

StatusRecord Server::Status(std::int64_t peerUID) {
  StatusRecord s;
  s.Version = deps_.Version;
  s.Mode = deps_.Mode;
  s.Disabled = deps_.Disabled && deps_.Disabled();
  {
    std::lock_guard lk(mu);
    s.AppVersion = appVersion;
  }
  s.PkgInstall = deps_.LegacyPresent && deps_.LegacyPresent();
  s.DevBuild = deps_.DevBuild;
  auto g = gate();
  if (g)
    s.State = deps_.Child && deps_.Child->Running() ? "running" : "starting";
  else
    s.State = g.error();
  s.Seats = deps_.Mode == "installed" && deps_.Seats && deps_.Seats->Accounts && deps_.Seats->NewChild &&
            deps_.Seats->Ops;
  if (deps_.Code && deps_.Code->Read) {
    s.CodeAvailable = true;
    const CodeSwitchState c = deps_.Code->Read();
    s.CodeOn = c.On;
    s.CodePrompt = c.Prompt;
  }
  s.OwnerUID = ownerUID();
  s.YouAreOwner = s.OwnerUID >= 1 && peerUID == s.OwnerUID && owner().has_value();
  if (s.OwnerUID >= 1 && (s.YouAreOwner || peerUID == 0)) {
    if (auto pin = deps_.ReadPin()) {
      s.Wallet = pin->Wallet;
      s.DeviceID = pin->DeviceID;
      s.Unowned = pin->Wallet.empty();
    }
  }
  return s;
}

Reply Server::SetEnabled(std::int64_t peerUID, bool enable) {
  if (deps_.Mode == "bootstrap") return Reply::refused(replies::kBootstrap);
  const std::int64_t o = ownerUID();
  if (o < 1) return Reply::refused(replies::kNobodyOwns);
  const bool peerIsOwner = peerUID == o && owner().has_value();
  if (enable) {
    if (!peerIsOwner) return Reply::refused(replies::kEnableNotOwner);
    if (!deps_.ReadPin()) return Reply::refused(replies::kRegistrationLost);
  } else if (peerUID != 0 && !peerIsOwner) {
    return Reply::refused(replies::kDisableNotOwner);
  }
  if (auto r = deps_.SetDisabled(!enable); !r) return Reply::failed(replies::kWriteFailed, r.error());
  log(AuditLine(enable ? "remote_control_enabled" : "remote_control_disabled").num("uid", peerUID));
  Ensure();
  Reply ok = Reply::ok();
  ok.Status = Status(peerUID);
  return ok;
}

Reply Server::CheckUpdate() {
  if (deps_.Mode == "bootstrap") return Reply::refused(replies::kNothingInstalled);
  // Recorded before the check, so that a failed check waits its 60 s too; the exchange
  // lets one of two simultaneous requests through.
  const std::int64_t t = now();
  std::int64_t last = lastUpdate.load();
  do {
    if (last != 0 && t - last < kUpdateSpacingSeconds) return Reply::ok();
  } while (!lastUpdate.compare_exchange_weak(last, t));
  auto r = deps_.CheckUpdate ? deps_.CheckUpdate() : std::expected<bool, std::string>(false);
  if (!r) {
    log(AuditLine("root_copy_update_refused").quoted("err", r.error()));
    return Reply::failed(replies::kInstallFailed, r.error());
  }
  Reply ok = Reply::ok();
  ok.Updated = *r;
  return ok;
}

bool Server::authBusyFor(std::int64_t uid) const {
  std::lock_guard lk(authMu);
  auto it = authBusy.find(uid);
  return it != authBusy.end() && it->second > 0;
}

std::string Server::authorize(const base::ContextPtr& ctxIn, const platform::PeerCred& peer,
                              std::span<const std::uint8_t> auth, std::string_view prompt) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  const std::int64_t uid = peer.uid;
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string err;
  };
  auto answer = std::make_shared<Answer>();
  auto lower = [this, uid] {
    std::lock_guard lk(authMu);
    if (--authBusy[uid] <= 0) authBusy.erase(uid);
  };
  {
    std::lock_guard lk(authMu);
    ++authBusy[uid];
  }
  std::vector<std::uint8_t> form(auth.begin(), auth.end());
  std::string text(prompt);
  try {
    dialogs_.Reap();
    dialogs_.Go([this, answer, form = std::move(form), text = std::move(text), peer, lower] {
      auto r = deps_.Authorize(form, text, peer);
      // The uid is free before anyone can see the answer: a request that got it may be
      // followed at once by the same user's next one.
      lower();
      {
        std::lock_guard lk(answer->m);
        answer->done = true;
        if (!r) answer->err = r.error().empty() ? "authorization refused" : r.error();
      }
      answer->cv.notify_all();
    });
  } catch (const std::system_error&) {
    lower();
    return "authorization could not start";
  }

  auto wake = ctx->onDone([answer] {
    { std::lock_guard lk(answer->m); }
    answer->cv.notify_all();
  });
  const auto until = std::chrono::steady_clock::now() + deps_.AuthTimeout;
  std::unique_lock lk(answer->m);
  while (!answer->done) {
    if (ctx->done()) return std::string(kClientGoneErr);
    if (answer->cv.wait_until(lk, until) == std::cv_status::timeout && !answer->done)
      return std::string(kAuthTimedOut);
  }
  return answer->err;
}

std::optional<Reply> Server::approve(const base::ContextPtr& ctx, const platform::PeerCred& peer,
                                     std::span<const std::uint8_t> auth, std::string_view prompt,
                                     const AuditLine& refusedLine, bool logRightChanged) {
  if (std::string err = authorize(ctx, peer, auth, prompt); !err.empty()) {
    log(AuditLine(refusedLine).quoted("err", err).str());
    if (!ctx->done() && err.starts_with("timed out")) return Reply::refused(replies::kTimeout);
    return Reply::refused(replies::kNotApproved);
  }
  if (!deps_.RightOK()) {
    if (logRightChanged) log(AuditLine(refusedLine).word("reason", "authorization_right_changed").str());
    return Reply::refused(replies::kRightChanged);
  }
  if (ctx->done()) return Reply::refused(replies::kClientGone);
  return std::nullopt;
}

// Code mode: codemode.cpp; seat requests: seatreq.cpp; power: power.cpp; authenticated
// restart: authrestart.cpp.

}  // namespace mossgate::hostsys
