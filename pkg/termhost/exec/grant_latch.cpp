#include "pkg/termhost/exec/grant_latch.h"

#include <algorithm>

#include "pkg/base/files.h"
#include "pkg/base/json.h"

namespace mossgate::termhost {

using attnbase::AttnSecSettings;
using attnbase::BaseNormal;
using attnbase::BaseStrictDefault;

namespace {

// The latch file may not grow without bound: a file larger than this counts as
// unparsable (the strict default).
constexpr std::size_t kLatchFileLimit = 1 << 20;

int rank(std::string_view mode) {
  if (mode.empty() || mode == "normal") return 1;
  if (mode == "trust") return 2;
  return 0;
}

}  // namespace

std::string latchFileText(const AttnSecSettings& s) {
  return base::marshalJSON(attnbase::attnSecToJSON(s));
}

void grantLatch::configure(const std::string& dir, std::shared_ptr<attnbase::BaseStore> store) {
  std::lock_guard lk(mu_);
  if (loaded_) return;
  dir_ = dir;
  store_ = std::move(store);
}

void grantLatch::setClock(std::function<base::SysTime()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

base::SysTime grantLatch::now() const {
  return now_ ? now_() : base::SysTime(std::chrono::system_clock::now());
}

AttnSecSettings grantLatch::fileBaseLocked(bool& exists) const {
  exists = false;
  if (dir_.empty()) return {};
  auto text = base::readFileBounded(base::joinPath(dir_, kLatchFile), kLatchFileLimit);
  if (!text) return {};
  exists = true;
  if (text->size() > kLatchFileLimit) return BaseStrictDefault();
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return BaseStrictDefault();
  auto s = attnbase::attnSecFromJSON(*j);
  return s ? *s : BaseStrictDefault();
}

void grantLatch::loadLocked() {
  if (loaded_) return;
  if (dir_.empty() && !store_) return;
  loaded_ = true;
  if (store_) {
    // The store is asked by refresh; meanwhile the strict default is the base.
    base_ = BaseStrictDefault();
    on_ = true;
    loadDue_ = true;
    waiting_ = true;
    return;
  }
  bool exists = false;
  AttnSecSettings b = fileBaseLocked(exists);
  if (!exists) return;
  base_ = std::move(b);
  on_ = true;
}

void grantLatch::answerLocked(const attnbase::BaseAnswer& a, const AttnSecSettings& sent) {
  if (a.OK) {
    pending_.reset();
  } else if (a.Err == "owner_signature") {
    latchPending p;
    p.base = BaseNormal(sent);
    p.stored = a.Stored ? BaseNormal(*a.Stored) : BaseStrictDefault();
    p.hash = attnbase::BaseHash(sent);
    p.nonce = a.Nonce;
    p.user = a.User;
    pending_ = std::move(p);
  }
}

attnbase::BaseAnswer grantLatch::storeUnlocked(std::unique_lock<std::mutex>& lk,
                                               const std::shared_ptr<attnbase::BaseStore>& st,
                                               const AttnSecSettings& b) {
  lk.unlock();
  attnbase::BaseAnswer a = st->Store(b, {}, 0);
  lk.lock();
  return a;
}

void grantLatch::saveLocked() {
  if (store_) {
    saveDue_ = true;
    return;
  }
  if (dir_.empty()) return;
  (void)base::writeFileAtomic(base::joinPath(dir_, kLatchFile), latchFileText(base_), 0600);
}

latchApplied grantLatch::apply(const AttnSecSettings& in) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (!on_) return {in, false};
  if (store_) lastIn_ = in;
  latchApplied r{in, false};
  AttnSecSettings& o = r.settings;
  if (rank(o.McpMode) > rank(base_.McpMode)) {
    o.McpMode = base_.McpMode;
    r.capped = true;
  }
  if (o.CliGui && !base_.CliGui) o.CliGui = false, r.capped = true;
  if (o.CliInbox && !base_.CliInbox) o.CliInbox = false, r.capped = true;
  if (!o.Security && base_.Security) o.Security = true, r.capped = true;
  if (!o.ExecApproval && base_.ExecApproval) o.ExecApproval = true, r.capped = true;
  std::vector<std::string> kept;
  for (const std::string& p : o.ExecAllow)
    if (std::find(base_.ExecAllow.begin(), base_.ExecAllow.end(), p) != base_.ExecAllow.end())
      kept.push_back(p);
  if (kept.size() != o.ExecAllow.size()) {
    o.ExecAllow = std::move(kept);
    r.capped = true;
  }
  return r;
}

void grantLatch::start(const AttnSecSettings& cur) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (on_) return;
  on_ = true;
  base_ = cur;
  saveLocked();
}

void grantLatch::set(const std::function<void(AttnSecSettings&)>& edit) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (!on_) return;
  edit(base_);
  // The load that is under way would replace the base: the move is kept for it.
  if (waiting_) edits_.push_back(edit);
  saveLocked();
}

void grantLatch::settleLocked() {
  waiting_ = false;
  if (edits_.empty()) return;
  for (const auto& e : edits_) e(base_);
  edits_.clear();
  saveLocked();
}

bool grantLatch::settled() const {
  std::lock_guard lk(mu_);
  return !waiting_;
}

bool grantLatch::refreshDue() {
  std::lock_guard lk(mu_);
  loadLocked();
  if (!store_) return false;
  // A moved base waits for the load: storing the stand-in would overwrite the held base.
  return loadDue_ || (saveDue_ && !waiting_) || fresh_ ||
         (retryAt_ != base::SysTime{} && now() >= retryAt_);
}

bool grantLatch::storeless() const {
  std::lock_guard lk(mu_);
  return !store_;
}

void grantLatch::refresh(const std::function<AttnSecSettings()>& current) {
  std::lock_guard sl(storeMu_);
  std::unique_lock lk(mu_);
  loadLocked();
  if (!store_) return;
  const std::shared_ptr<attnbase::BaseStore> st = store_;
  if (retryAt_ != base::SysTime{} && now() >= retryAt_) {
    retryAt_ = {};
    loadDue_ = true;
  }
  if (loadDue_) {
    lk.unlock();
    auto r = st->Load();
    lk.lock();
    loadDue_ = false;
    if (!r) {
      auto* req = dynamic_cast<attnbase::baseRequired*>(st.get());
      if (r.error() == attnbase::kErrNoRootBase && (!req || !req->Required())) {
        // No keeper serves this user: the file keeps the base.
        store_.reset();
        loaded_ = on_ = fresh_ = saveDue_ = waiting_ = false;
        base_ = {};
        pending_.reset();
        lastIn_.reset();
        loadLocked();
        // The owner's moves while waiting reach the file's base (none while it is off).
        if (on_) {
          for (const auto& e : edits_) e(base_);
          if (!edits_.empty()) saveLocked();
        }
        edits_.clear();
        return;
      }
      base_ = BaseStrictDefault();
      on_ = true;
      retryAt_ = now() + kLatchRetry;
      return;
    }
    on_ = true;
    if (!*r) {
      base_ = BaseStrictDefault();
      fresh_ = true;
    } else {
      base_ = BaseNormal(**r);
      settleLocked();
    }
  }
  if (fresh_) {
    if (!lastIn_ && current) {
      lk.unlock();
      AttnSecSettings in = current();
      lk.lock();
      if (!lastIn_) lastIn_ = std::move(in);
    }
    if (!lastIn_) return;  // the merge waits for the first read of the settings
    fresh_ = false;
    AttnSecSettings b = BaseNormal(*lastIn_);
    bool exists = false;
    AttnSecSettings f = fileBaseLocked(exists);
    if (exists) b = attnbase::BaseTighter(b, f);
    const attnbase::BaseAnswer a = storeUnlocked(lk, st, b);
    base_ = a.OK ? b : BaseStrictDefault();
    answerLocked(a, b);
    settleLocked();
  }
  if (saveDue_ && !waiting_) {
    saveDue_ = false;
    const AttnSecSettings b = base_;
    answerLocked(storeUnlocked(lk, st, b), b);
  }
}

std::string grantLatch::sign(std::string_view hash, std::string_view sig, std::int64_t time) {
  std::lock_guard sl(storeMu_);
  std::unique_lock lk(mu_);
  if (!store_ || !pending_) return "gone";
  if (hash != pending_->hash) return "bad_request";
  const std::shared_ptr<attnbase::BaseStore> st = store_;
  const AttnSecSettings b = pending_->base;
  lk.unlock();
  const attnbase::BaseAnswer a = st->Store(b, sig, time);
  lk.lock();
  const bool same = pending_ && pending_->hash == hash;
  if (a.OK) {
    if (same) pending_.reset();
    return {};
  }
  if (a.Err == "owner_signature" && same) {
    pending_->nonce = a.Nonce;
    pending_->user = a.User;
    if (a.Stored) pending_->stored = BaseNormal(*a.Stored);
  }
  return a.Err.empty() ? "failed" : a.Err;
}

std::optional<latchPending> grantLatch::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

bool grantLatch::noticed() const {
  std::lock_guard lk(mu_);
  return noticed_;
}

void grantLatch::setNoticed() {
  std::lock_guard lk(mu_);
  noticed_ = true;
}

bool grantLatch::markNoticed() {
  std::lock_guard lk(mu_);
  const bool was = noticed_;
  noticed_ = true;
  return !was;
}

bool grantLatch::on() const {
  std::lock_guard lk(mu_);
  return on_;
}

std::optional<AttnSecSettings> grantLatch::base() const {
  std::lock_guard lk(mu_);
  if (!on_) return std::nullopt;
  return base_;
}

}  // namespace mossgate::termhost
