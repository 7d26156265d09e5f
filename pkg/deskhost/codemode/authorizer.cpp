#include "pkg/deskhost/codemode/authorizer.h"

#include <sodium.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/kyauth/authorizer.h"
#include "pkg/termticket/desk.h"

namespace mossgate::deskhost::codemode {

namespace {

using std::chrono::nanoseconds;

// A refusal of code mode: ErrCode 1, the reason and Kind "code".
auth::Decision refuse(std::string_view reason) {
  auth::Decision d = auth::Refusal(reason);
  d.Kind = std::string(auth::kKindCode);
  return d;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Equal lengths and equal bytes, in time that depends on the length only.
bool sameCode(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The throttle's source keys of a request: its controller and, when known, its address.
std::vector<std::string> sources(const auth::Request& req) {
  std::vector<std::string> keys{"uid:" + req.ControllerID};
  const std::string_view ip = base::trimSpace(req.ControllerIP);
  if (!ip.empty()) keys.push_back("ip:" + std::string(ip));
  return keys;
}

nanoseconds promptTime(nanoseconds configured) {
  return configured > nanoseconds::zero() ? configured : nanoseconds(kDefaultPromptTimeout);
}

}  // namespace

std::shared_ptr<codemode::Throttle> defaultThrottle() {
  using namespace std::chrono_literals;
  auto t = std::make_shared<codemode::Throttle>();
  t->FreeAttempts = 4;
  t->Window = 10min;
  t->BaseDelay = 1s;
  t->MaxDelay = 6s;
  t->GateSpacing = 350ms;
  t->GateHorizon = 60s;
  t->MaxSources = 100000;
  t->PauseShort = 20;
  t->ShortWindow = 10min;
  t->PauseLong = 100;
  t->LongWindow = 24h;
  return t;
}

void Authorizer::init() {
  std::call_once(initOnce_, [this] {
    throttle_ = Throttle ? Throttle : defaultThrottle();
    // randombytes_buf reads the system's source whether or not the library's start-up
    // found its faster routines, so its answer changes nothing here.
    if (::sodium_init() < 0) key_ = {};
    ::randombytes_buf(key_.data(), key_.size());
  });
}

base::SysTime Authorizer::now() const {
  return Now ? Now() : base::SysTime(std::chrono::system_clock::now());
}

CodeState Authorizer::State() {
  CodeState st;
  if (Disabled) {
    st.Reason = std::string(kStateSeat);
    return st;
  }
  SwitchResult sw = SwitchRead ? SwitchRead() : ReadSwitch(SwitchPath);
  if (!sw) {
    st.Reason = std::string(sw.error() == kErrNoFile ? kStateNoSwitch : kStateSwitchInvalid);
    return st;
  }
  st.Switch = *sw;
  if (!sw->Enabled) {
    st.Reason = std::string(kStateOff);
    return st;
  }
  if (sw->DeviceID != DeviceID) {
    st.Reason = std::string(kStateSwitchDevice);
    return st;
  }
  if (!Pin || !PairedWallet) {
    st.Reason = std::string(kStateNoPin);
    return st;
  }
  const ownerpin::ReadResult pin = Pin();
  if (std::string why = ownerpin::CheckCode(pin, DeviceID, PairedWallet()); !why.empty()) {
    st.Reason = std::move(why);
    return st;
  }
  // CheckCode passed, so the pin was read.
  if (!pin || pin->DeviceID != sw->DeviceID) {
    st.Reason = std::string(kStateSwitchDevice);
    return st;
  }
  auto owner = ReadOwner(Dir);
  if (!owner) {
    st.Reason = std::string(kStateNoCode);
    return st;
  }
  st.Owner = std::move(*owner);
  return st;
}

bool Authorizer::CodeModeOn() { return State().Reason.empty(); }

nanoseconds Authorizer::TimeoutFor(const auth::Claims& claims) {
  if (claims.Form != auth::kFormCode) return nanoseconds::zero();
  return promptTime(PromptTimeout) + kCodeCheckExtra;
}

CurrentCode Authorizer::current() {
  CodeState st = State();
  CurrentCode cur{std::move(st.Switch), std::move(st.Owner), std::move(st.Reason), false};
  if (!cur.Reason.empty()) return cur;
  const std::array<std::uint8_t, 32> h = sha256(cur.Owner.Code);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (h != codeHash_) {
      changed = true;
      // The first look is not a change of a code in use.
      if (codeHash_ != std::array<std::uint8_t, 32>{}) ++termGen_;
      codeHash_ = h;
    }
    if (cur.Owner.Paused) {
      filePaused_ = true;
    } else if (filePaused_) {
      // The owner resumed: a fresh start, as after a new code.
      filePaused_ = false;
      changed = true;
    }
    if (changed) {
      memPaused_ = false;
      rc_.wrong.clear();
    }
    cur.Paused = cur.Owner.Paused || memPaused_;
  }
  if (changed) {
    init();
    throttle_->Reset();
  }
  return cur;
}

bool Authorizer::still(std::string_view code) {
  const CurrentCode cur = current();
  return cur.Reason.empty() && !cur.Paused && sameCode(code, cur.Owner.Code);
}

std::uint64_t Authorizer::TermGen() {
  (void)current();
  std::lock_guard lock(mu_);
  return termGen_;
}

void Authorizer::sleep(const base::ContextPtr& ctx, nanoseconds d) {
  if (d <= nanoseconds::zero()) return;
  if (Sleep) {
    Sleep(ctx, d);
    return;
  }
  (ctx ? ctx : base::Context::background())->waitFor(d);
}

auth::Decision Authorizer::Authorize(const base::ContextPtr& ctx, const auth::Request& req) {
  auth::Decision d = authorize(ctx ? ctx : base::Context::background(), req);
  if (!d.Allow && OnRefuse) OnRefuse(d.Reason);
  return d;
}

auth::Decision Authorizer::authorize(const base::ContextPtr& ctx, const auth::Request& req) {
  const auth::Claims& c = req.Claims;
  if (c.Form != auth::kFormCode || !auth::codeShape(c.Code, auth::kCodeMin, auth::kCodeMax) || !c.Wallet.empty())
    return refuse(kNotCodeClaims);
  init();

  const CurrentCode cur = current();
  if (!cur.Reason.empty()) return refuse(std::string(kCodeOffPrefix) + cur.Reason);
  if (cur.Paused) return refuse(kCodePaused);

  if (auto [handled, d] = resume(ctx, cur.Switch, cur.Owner, req); handled) return d;

  const std::vector<std::string> keys = sources(req);
  if (!sameCode(c.Code, cur.Owner.Code)) {
    if (repeatWrong(c.Code)) {
      sleep(ctx, throttle_->Repeat(keys, now()));
      auth::Decision d = refuse(kCodeWrong);
      d.Retry = true;
      d.RetryFree = true;
      return d;
    }
    const base::SysTime at = now();
    const Throttle::Verdict v = throttle_->Failure(keys, at);
    if (v.Pause) {
      bool already = false;
      {
        std::lock_guard lock(mu_);
        already = memPaused_;
        memPaused_ = true;
      }
      // A failure to persist is ignored: the memory pause still holds.
      (void)Pause(Dir, kPausedTooManyWrong, std::chrono::time_point_cast<std::chrono::system_clock::duration>(at),
                  cur.Owner.Code);
      if (!already && OnEvent) OnEvent(kEventCodePaused, req.ClientOS, req.ControllerIP);
    }
    sleep(ctx, v.Delay);
    auth::Decision d = refuse(kCodeWrong);
    d.Retry = true;
    return d;
  }

  throttle_->Success(keys);
  if (ownerActive()) return refuse(kOwnerSessionActive);
  const base::SysTime approvedAt = now();
  if (AllowKey.size() != 32) return refuse(kCodeNoAllowKey);
  if (!Ky) return refuse(kCodeKyUnreachable);
  if (auth::Decision d = askKy(ctx, req); !d.Allow) return d;
  if (cur.Switch.Prompt) {
    if (auth::Decision d = ask(ctx, req); !d.Allow) return d;
  }
  // The waits above may have taken many seconds: the code must still be the one.
  if (!still(c.Code) || ownerActive()) return refuse(kCodeOffChanged);
  if (ctx->done()) return refuse(kCodeOffGone);
  approve(c.Code, approvedAt, req);
  auth::Decision ok;
  ok.Allow = true;
  ok.ErrCode = 0;
  ok.Reason = std::string(kApprovedOK);
  ok.Kind = std::string(auth::kKindCode);
  return ok;
}

auth::Decision Authorizer::askKy(const base::ContextPtr& ctx, const auth::Request& req) {
  std::array<std::uint8_t, kKyNonceBytes> raw{};
  ::randombytes_buf(raw.data(), raw.size());
  const std::string nonce = base::LowerHex(raw);

  base::Json params = base::Json::object();
  params["nonce"] = nonce;
  params["controller_ip"] = req.ControllerIP.substr(0, kMaxKyControllerIP);
  params["client_os"] = req.ClientOS;
  const base::ContextPtr callCtx =
      base::Context::withTimeout(ctx, Timeout > nanoseconds::zero() ? Timeout : nanoseconds(kDefaultKyTimeout));
  auto reply = Ky->DeskCall(callCtx, kMethodDeskHostCodeAuth, params);
  callCtx->cancel();
  if (!reply) return refuse(kCodeKyUnreachable);

  if (reply->Code != 0) {
    auth::Decision d = refuse(std::string(kCodeKyDenyPrefix) + kyauth::kyReason(reply->Result));
    d.ErrCode = kyauth::kyErrCode(reply->Result);
    return d;
  }
  const base::Json result = reply->Result.value_or(base::Json::object());
  const base::Json* allow = kyauth::replyField(result, "allow");
  if (!allow || !allow->is_boolean() || !allow->get<bool>()) return refuse(kCodeKyDenyMalformed);
  const std::optional<std::int64_t> issued = kyauth::wholeSeconds(kyauth::replyField(result, "issued"));
  if (!issued) return refuse(kCodeKySignature);
  const base::Json* s = kyauth::replyField(result, "sig");
  const std::string sig = s && s->is_string() ? s->get<std::string>() : std::string();
  if (auto err = termticket::VerifyDeskCodeAllow(AllowKey, sig, DeviceID, nonce, *issued, now()))
    return refuse(*err == termticket::Error::DeskAllowClock ? kCodeClockSkew : kCodeKySignature);
  auth::Decision ok;
  ok.Allow = true;
  return ok;
}

auth::Decision Authorizer::ask(const base::ContextPtr& ctx, const auth::Request& req) {
  if (!Asker) return refuse(kPromptUnavailable);
  const nanoseconds wait = promptTime(PromptTimeout);
  const base::ContextPtr askCtx = base::Context::withTimeout(ctx, wait + kPromptGrace);
  auto yes = Asker->AskConnect(askCtx, req.ClientOS, req.ControllerIP, wait);
  askCtx->cancel();
  if (!yes) return refuse(kPromptUnavailable);
  if (!*yes) return refuse(kPromptDenied);
  auth::Decision ok;
  ok.Allow = true;
  return ok;
}

}  // namespace mossgate::deskhost::codemode
