#include "pkg/termhost/attn/runtime.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pkg/base/files.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/attn/serve.h"
#include "pkg/termhost/attn/sock.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

// ---- attnState ------------------------------------------------------------------------------

bool attnState::apply(const AttnSettings& s) {
  extIdle.store(std::chrono::duration_cast<std::chrono::nanoseconds>(s.ExtIdle()).count());
  stall.store(std::chrono::duration_cast<std::chrono::nanoseconds>(s.StallAfter()).count() + 1);
  autoCont.store(s.AutoContinue);
  const bool prevPhone = phoneAct.exchange(s.PhoneActions);
  bool changed;
  {
    std::lock_guard lk(mu_);
    mode_ = s.ModeOf();
    changed = recalcLocked();
  }
  return changed || prevPhone != s.PhoneActions;
}

bool attnState::recalcLocked() {
  const bool on = mode_ == kAttnModeOn || mode_ == kAttnModeAuto;
  return enabled.exchange(on) != on;
}

std::string attnState::modeNow() const {
  std::lock_guard lk(mu_);
  return mode_;
}

AttnDuration attnState::extIdleFor() const {
  return std::chrono::duration_cast<AttnDuration>(std::chrono::nanoseconds(extIdle.load()));
}

AttnDuration attnState::stallFor() const {
  const std::int64_t v = stall.load();
  if (v == 0) return std::chrono::duration_cast<AttnDuration>(kAttnStallDefault);
  return std::chrono::duration_cast<AttnDuration>(std::chrono::nanoseconds(v - 1));
}

// ---- Hook token file ---------------------------------------------------------------------------

std::string NewAttnHookToken() { return newAttnID(); }

std::expected<void, std::string> WriteAttnHookToken(const std::string& dir, const std::string& token) {
  if (auto ok = base::EnsureDir(dir); !ok) return std::unexpected(ok.error());
  return base::writeFileAtomic(base::joinPath(dir, kAttnHookTokenFile), token + "\n", 0600);
}

void RemoveAttnHookToken(const std::string& dir) {
  (void)::unlink(base::joinPath(dir, kAttnHookTokenFile).c_str());
}

// ---- AttnRuntime ------------------------------------------------------------------------------

AttnRuntime::AttnRuntime(AttnRuntimeConfig cfg) : cfg_(std::move(cfg)) {}

void AttnRuntime::audit(std::string_view line) const {
  if (cfg_.Audit) cfg_.Audit(line);
}

void AttnRuntime::attach(std::shared_ptr<Manager> m, std::shared_ptr<AttnFeature> f) {
  m_ = std::move(m);
  f_ = std::move(f);
}

std::string AttnRuntime::hookToken() const {
  std::lock_guard lk(mu_);
  return token_;
}

void AttnRuntime::switchChanged(std::string_view why) {
  audit(AuditLine("attn_settings")
            .word("why", why)
            .word("mode", st_->modeNow())
            .word("enabled", st_->enabled.load() ? "true" : "false")
            .word("phone_actions", st_->phoneAct.load() ? "true" : "false")
            .str());
  if (m_ && f_) f_->AttnTick(*m_);
  if (cfg_.OnSwitch) cfg_.OnSwitch();
}

void AttnRuntime::syncHookToken(bool renew) {
  if (!m_ || cfg_.SockPath.empty()) return;
  std::unique_lock lk(mu_);
  if (!st_->enabled.load()) {
    const bool had = !token_.empty();
    token_.clear();
    lk.unlock();
    if (cfg_.OnHookToken) cfg_.OnHookToken("");
    if (had) audit(AuditLine("attn_hooktoken_removed").str());
    RemoveAttnHookToken(cfg_.Dir);
    return;
  }
  if (token_.empty() || renew) {
    token_ = NewAttnHookToken();
    const std::string t = token_;
    lk.unlock();
    if (cfg_.OnHookToken) cfg_.OnHookToken(t);
    (void)WriteAttnHookToken(cfg_.Dir, t);
    audit(AuditLine("attn_hooktoken").str());
    return;
  }
  const std::string t = token_;
  lk.unlock();
  if (cfg_.OnHookToken) cfg_.OnHookToken(t);
  if (ReadAttnHookToken(cfg_.Dir) != t) (void)WriteAttnHookToken(cfg_.Dir, t);
}

void AttnRuntime::Tick() {
  auto read = ReadAttnSettings(cfg_.Dir);
  AttnSettings s;
  if (read) {
    s = std::move(*read);
  } else {
    s.Mode = std::string(kAttnModeOff);
  }
  if (st_->apply(s)) switchChanged("settings");
  if (cfg_.AutoTick) cfg_.AutoTick(s);

  bool renew = false;
  const std::string rotate = base::joinPath(cfg_.Dir, kAttnRotateFile);
  struct stat rst {};
  if (cfg_.Rotate && ::lstat(rotate.c_str(), &rst) == 0) {
    std::error_code ec;
    std::filesystem::remove(rotate, ec);  // a failed removal is ignored
    renew = true;
    if (!cfg_.Rotate()) audit(AuditLine("attn_key_rotate_failed").str());
  }
  syncHookToken(renew);
}

std::expected<void, std::string> AttnRuntime::Start(const base::ContextPtr& parent) {
  if (cfg_.SockPath.empty() || !m_ || !f_) return {};
  auto listener = ListenAttnSocket(cfg_.SockPath);
  if (!listener) return std::unexpected(listener.error());
  syncHookToken(true);

  base::ContextPtr ctx = base::Context::withCancel(parent);
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  auto fd = std::make_shared<base::OwnedFd>(std::move(*listener));
  const int raw = fd->get();
  // The clean-up: once the context ends, the accept loop is woken by the shutdown; it
  // then closes the listener, and the socket and token files go.
  m_->go(
      "attn_sock_cleanup",
      [ctx, raw, dir = cfg_.Dir, path = cfg_.SockPath] {
        ctx->wait();
        ::shutdown(raw, SHUT_RDWR);
        (void)::unlink(path.c_str());
        RemoveAttnHookToken(dir);
      },
      {});
  m_->go("attn_serve", [m = m_, f = f_, fd] { ServeAttn(m, f, fd->get()); }, {});
  return {};
}

void AttnRuntime::Stop() {
  base::ContextPtr ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->cancel();
}

}  // namespace mossgate::termhost
