// The Authorizer's code-terminal methods (term.h).
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/deskhost/codemode/authorizer.h"
#include "pkg/deskhost/codemode/cpace.h"

namespace mossgate::deskhost::codemode {

namespace {

using std::chrono::nanoseconds;

std::int64_t unixSeconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The record of "code_term.json", or nullopt when it is damaged.
struct termDisk {
  std::vector<std::int64_t> device;
  bool paused = false;
  bool held = false;
};

std::optional<termDisk> parseTermDisk(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  termDisk d;
  const base::Json* v = base::member(*j, "v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  if (const base::Json* dev = base::member(*j, "device"); dev && !dev->is_null()) {
    if (!dev->is_array()) return std::nullopt;
    for (const auto& e : *dev) {
      if (!e.is_number_integer()) return std::nullopt;
      d.device.push_back(e.get<std::int64_t>());
    }
  }
  for (auto [key, out] : {std::pair{"paused", &d.paused}, std::pair{"held", &d.held}}) {
    if (const base::Json* b = base::member(*j, key); b && !b->is_null()) {
      if (!b->is_boolean()) return std::nullopt;
      *out = b->get<bool>();
    }
  }
  return d;
}

// One exchange's data shared by its confirm and abort functions.
struct exchange {
  std::array<std::uint8_t, kTermTagBytes> want{};
  std::atomic<bool> released{false};
  std::string wallet;
  bool owner = false;
  bool recorded = false;
  base::SysTime t;
  bool prompt = false;
  std::string code;
  std::uint64_t gen = 0;
  ~exchange() {
    ::sodium_memzero(want.data(), want.size());
    if (!code.empty()) ::sodium_memzero(code.data(), code.size());
  }
};

}  // namespace

void Authorizer::termLoadLocked() {
  if (term_.loaded) return;
  term_.loaded = true;
  if (Dir.empty()) return;
  auto text = base::readRegularBounded(Dir + "/" + std::string(kTermFile), kMaxTermFileBytes);
  if (!text) {
    if (text.error() != ENOENT) term_.held = true;
    return;
  }
  auto d = text->size() > kMaxTermFileBytes ? std::nullopt : parseTermDisk(*text);
  if (!d) {
    term_.held = true;
    return;
  }
  std::vector<std::int64_t> secs;
  for (std::int64_t s : d->device)
    if (s > 0) secs.push_back(s);
  std::sort(secs.begin(), secs.end());
  if (secs.size() > kTermKeptDevice) secs.erase(secs.begin(), secs.end() - kTermKeptDevice);
  term_.device.clear();
  for (std::int64_t s : secs) term_.device.push_back(base::SysTime(std::chrono::seconds(s)));
  term_.autoPaused = d->paused;
  term_.held = d->held;
}

void Authorizer::termSaveLocked() {
  if (Dir.empty()) return;
  std::string out = "{\"v\":1,\"device\":";
  if (term_.device.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < term_.device.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(unixSeconds(term_.device[i]));
    }
    out += ']';
  }
  out += term_.autoPaused ? ",\"paused\":true" : ",\"paused\":false";
  if (term_.held) out += ",\"held\":true";
  out += "}\n";
  (void)writeFileSync(Dir + "/" + std::string(kTermFile), out);  // errors are ignored
}

void Authorizer::termPruneLocked(base::SysTime t) {
  std::erase_if(term_.device, [&](base::SysTime e) { return t - e > kTermDeviceWindow; });
  if (term_.device.empty()) term_.autoPaused = false;
}

bool Authorizer::TermAllowed() {
  const CurrentCode cur = current();
  bool held = false;
  {
    std::lock_guard lock(mu_);
    termLoadLocked();
    held = term_.held;
  }
  return cur.Reason.empty() && !cur.Paused && !held && cur.Switch.Term && IsGenerated(Dir, cur.Owner.Code);
}

TermBegin Authorizer::BeginTerm(base::ByteView clientMsg, base::ByteView ci, base::ByteView sid,
                                std::string_view wallet) {
  auto refuse = [](std::string_view r) {
    TermBegin b;
    b.reason = std::string(r);
    return b;
  };
  CurrentCode cur = current();
  if (!cur.Reason.empty()) return refuse(std::string(kCodeOffPrefix) + cur.Reason);
  if (cur.Paused) return refuse(kCodePaused);
  if (!cur.Switch.Term || !IsGenerated(Dir, cur.Owner.Code)) return refuse(kCodeTermOff);

  auto x = std::make_shared<exchange>();
  x->t = now();
  x->wallet = std::string(wallet);
  x->owner = !wallet.empty() && OwnerWallet && wallet == OwnerWallet();
  x->prompt = cur.Switch.Prompt;
  x->code = cur.Owner.Code;

  std::string_view event;
  std::string_view reason;
  {
    std::lock_guard lock(mu_);
    termLoadLocked();
    termPruneLocked(x->t);
    if (auto it = term_.wallets.find(x->wallet); it != term_.wallets.end()) {
      std::erase_if(it->second, [&](base::SysTime e) { return x->t - e > kTermWalletWindow; });
      if (it->second.empty()) term_.wallets.erase(it);
    }
    auto it = term_.wallets.find(x->wallet);
    const std::size_t walletAttempts = it == term_.wallets.end() ? 0 : it->second.size();
    if (term_.held) {
      reason = kCodeTermThrottled;
    } else if (!x->owner && term_.autoPaused) {
      termSaveLocked();
      reason = kCodeTermThrottled;
    } else if (!x->owner && term_.device.size() >= kTermDeviceLimit) {
      term_.autoPaused = true;
      termSaveLocked();
      event = kEventCodeTermPaused;
      reason = kCodeTermThrottled;
    } else if (walletAttempts >= kTermWalletLimit) {
      event = kEventCodeTermFail;
      reason = kCodeTermThrottled;
    } else if (term_.inFlight >= kTermMaxInFlight) {
      reason = kCodeTermBusy;
    } else {
      ++term_.inFlight;
      if (it != term_.wallets.end() || term_.wallets.size() < kTermMaxWallets) {
        term_.wallets[x->wallet].push_back(x->t);
        x->recorded = true;
      }
      if (!x->owner) term_.device.push_back(x->t);
      if (++term_.failures >= kTermFailEvery) {
        term_.failures = 0;
        event = kEventCodeTermFail;
      }
      if (!x->owner && term_.device.size() >= kTermDeviceLimit && !term_.autoPaused) {
        term_.autoPaused = true;
        event = kEventCodeTermPaused;
      }
      termSaveLocked();
      x->gen = termGen_;
    }
  }
  if (!event.empty() && OnEvent) OnEvent(event, 0, "");
  if (!reason.empty()) return refuse(reason);

  auto release = [this, x] {
    if (x->released.exchange(true)) return;
    std::lock_guard lock(mu_);
    if (term_.inFlight > 0) --term_.inFlight;
  };

  auto y = CPaceSampleScalar(cpaceSystemRandom());
  if (!y) {
    release();
    return refuse(kCodeOffRand);
  }
  const CPacePoint g = CPaceGenerator(base::asBytes(cur.Owner.Code), ci, sid);
  auto hostMsg = CPaceMessage(*y, g);
  if (!hostMsg) {
    ::sodium_memzero(y->data(), y->size());
    release();
    return refuse(kCodeOffCPace);
  }
  auto k = CPaceK(*y, clientMsg);
  ::sodium_memzero(y->data(), y->size());
  if (!k) {
    release();
    return refuse(kCodeTermProof);
  }
  auto isk = CPaceISK(sid, *k, clientMsg, {}, *hostMsg, {});
  ::sodium_memzero(k->data(), k->size());
  TermTagPair tags = TermTags(isk, clientMsg, *hostMsg);
  ::sodium_memzero(isk.data(), isk.size());
  x->want = tags.controller;
  ::sodium_memzero(tags.controller.data(), tags.controller.size());

  TermBegin b;
  b.msg.assign(hostMsg->begin(), hostMsg->end());
  b.tag.assign(tags.host.begin(), tags.host.end());
  b.abort = release;
  b.confirm = [this, x, release](const base::ContextPtr& ctxIn, base::ByteView tag, std::string_view who) {
    const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
    if (tag.size() != x->want.size() || CRYPTO_memcmp(tag.data(), x->want.data(), x->want.size()) != 0) {
      sleep(ctx, kTermWrongTagWait);
      release();
      return TermConfirm{std::string(kCodeTermProof), 0};
    }
    termUnfail(x->wallet, x->owner, x->recorded, x->t);
    std::string r = termPrompt(ctx, x->prompt, x->code, x->gen, who);
    release();
    return TermConfirm{std::move(r), x->gen};
  };
  return b;
}

void Authorizer::termUnfail(const std::string& wallet, bool owner, bool recorded, base::SysTime t) {
  std::lock_guard lock(mu_);
  if (term_.failures > 0) --term_.failures;
  if (recorded) {
    if (auto it = term_.wallets.find(wallet); it != term_.wallets.end()) {
      auto& list = it->second;
      if (auto r = std::find(list.rbegin(), list.rend(), t); r != list.rend()) list.erase(std::next(r).base());
      if (list.empty()) term_.wallets.erase(it);
    }
  }
  if (!owner) {
    auto& list = term_.device;
    if (auto r = std::find(list.rbegin(), list.rend(), t); r != list.rend()) list.erase(std::next(r).base());
  }
  termSaveLocked();
}

std::string Authorizer::termPrompt(const base::ContextPtr& ctx, bool prompt, const std::string& code,
                                   std::uint64_t gen, std::string_view who) {
  if (prompt) {
    if (!Asker) return std::string(kPromptUnavailable);
    nanoseconds d = PromptTimeout > nanoseconds::zero() ? PromptTimeout : nanoseconds(kDefaultPromptTimeout);
    if (auto dl = ctx->deadline()) {
      d = std::min(d, std::chrono::duration_cast<nanoseconds>(*dl - std::chrono::steady_clock::now() -
                                                                kTermPromptMargin));
    }
    if (d <= kTermMinPrompt) return std::string(kPromptUnavailable);
    auto* asker = dynamic_cast<auth::TermAsker*>(Asker.get());
    if (!asker) return std::string(kPromptUnavailable);
    auto pctx = base::Context::withTimeout(ctx, d + kPromptGrace);
    auto r = asker->AskTerminal(pctx, who, d);
    pctx->cancel();
    if (!r) return std::string(kPromptUnavailable);
    if (!*r) return std::string(kPromptDenied);
  }
  if (!still(code) || TermGen() != gen || !TermAllowed()) return std::string(kCodeOffChanged);
  if (ctx->done()) return std::string(kCodeOffGone);
  return {};
}

void Authorizer::TermSessionStarted() {
  auto owner = ReadOwner(Dir);
  if (!owner || !owner->RotateEach) return;
  auto r = Rotate(Dir);
  if (!r) return;
  std::array<std::uint8_t, 32> h{};
  ::SHA256(reinterpret_cast<const unsigned char*>(r->Code.data()), r->Code.size(), h.data());
  {
    std::lock_guard lock(mu_);
    codeHash_ = h;
  }
  CodeRotated(r->Code);
}

bool Authorizer::TermPaused() {
  std::lock_guard lock(mu_);
  termLoadLocked();
  termPruneLocked(now());
  return term_.autoPaused || term_.held;
}

void Authorizer::ResumeTerm() {
  std::lock_guard lock(mu_);
  termLoadLocked();
  term_.device.clear();
  term_.autoPaused = false;
  term_.held = false;
  termSaveLocked();
}

std::string Authorizer::EndAndPause() {
  {
    std::lock_guard lock(mu_);
    termLoadLocked();
    term_.held = true;
    termSaveLocked();
  }
  if (Dir.empty()) return {};
  auto r = Rotate(Dir);
  if (!r) return {};
  (void)current();
  return r->Code;
}

}  // namespace mossgate::deskhost::codemode
