#include "pkg/termhost/attn/upload.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/base/byteorder.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/termhost/attn/screen.h"
#include "pkg/termhost/attn/upload_store.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/client.h"

namespace mossgate::termhost {

// Refusal words of uploads (the shared ones come from the attention frames).
namespace {
constexpr std::string_view kUpOff = "off";
constexpr std::string_view kUpTooBig = "too_big";
constexpr std::string_view kUpBusy = "busy";
constexpr std::string_view kUpRate = "rate";
constexpr std::string_view kUpNoHome = "no_home";
constexpr std::string_view kUpBadPath = "bad_path";
constexpr std::string_view kUpQuota = "quota";
constexpr std::string_view kUpNoSpace = "no_space";
constexpr std::string_view kUpFailed = "failed";
constexpr std::string_view kUpExists = "exists";
constexpr std::string_view kUpBadOffset = "bad_offset";
constexpr std::string_view kUpWriteFailed = "write_failed";
constexpr std::string_view kUpShort = "short";
constexpr std::string_view kUpBadHash = "bad_hash";
constexpr std::string_view kUpTimeout = "timeout";
constexpr std::string_view kUpNotSupported = "not_supported";
}  // namespace

struct attnSHA256 {
  EVP_MD_CTX* ctx = nullptr;
  attnSHA256() : ctx(EVP_MD_CTX_new()) {
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~attnSHA256() { EVP_MD_CTX_free(ctx); }
  bool update(base::ByteView b) { return ctx && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1; }
  std::optional<std::array<std::uint8_t, 32>> finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size())
      return std::nullopt;
    return out;
  }
};

attnUpload::attnUpload() : h(std::make_unique<attnSHA256>()) {}
attnUpload::~attnUpload() = default;

namespace {

bool writeAll(int fd, base::ByteView b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string refusedLine(std::string_view label, std::string_view reason) {
  return AuditLine("attn_upload_refused").word("client", label).word("reason", reason).str();
}

std::string typeRefusedLine(std::string_view label, std::string_view reason) {
  return AuditLine("attn_upload_type_refused").word("client", label).word("reason", reason).str();
}

std::string_view opWord(std::uint8_t op) {
  switch (op) {
    case kAttnUpOpData: return "data";
    case kAttnUpOpEnd: return "end";
    default: return "abort";
  }
}

// The session a request names for this client: an own terminal session (s and a set)
// or an external session (ext); neither when it names none the client may see.
struct UpTarget {
  SessionPtr s;
  attnSess* a = nullptr;
  bool ext = false;
};

UpTarget resolveLocked(AttnFeature& f, Client& c, std::uint32_t sid) {
  UpTarget t;
  if (sid >= kAttnExtSidBase) {
    const auto& co = f.callouts();
    t.ext = co.extTarget && co.extTarget(c.manager(), sid).first != nullptr;
    return t;
  }
  std::tie(t.s, t.a) = f.attnMoreSessionLocked(c, sid);
  return t;
}

}  // namespace

// ---- Wiring --------------------------------------------------------------------------

void AttnUploads::install(const std::shared_ptr<AttnUploads>& self, AttnCallouts& co) {
  self->self_ = self;
  std::weak_ptr<AttnUploads> w = self;
  for (std::uint8_t op : {kAttnUpOpBegin, kAttnUpOpData, kAttnUpOpEnd, kAttnUpOpAbort}) {
    co.moreOps[op] = [w, op](Client& c, const FrameRef& f) -> std::string {
      auto u = w.lock();
      return u ? u->upFrame(c, op, f.Payload) : std::string();
    };
  }
  co.moreOps[kAttnUpOpType] = [w](Client& c, const FrameRef& f) -> std::string {
    auto u = w.lock();
    return u ? u->upType(c, f.Payload) : std::string();
  };
  co.upTickLocked = [w, prev = std::move(co.upTickLocked)](Manager& m, base::SysTime now) {
    if (prev) prev(m, now);
    if (auto u = w.lock()) u->upTickLocked(m, now);
  };
  co.caps.up = [w](const Manager&) {
    auto u = w.lock();
    return u && u->onLocked() ? std::string(";attnup=1") : std::string();
  };
}

FeatureInfo AttnUploads::info() const {
  FeatureInfo fi;
  fi.Name = "attn_upload";
  return fi;
}

bool AttnUploads::onLocked() const {
  if (!cfg_.More || !cfg_.More->Uploads || !cfg_.More->Uploads()) return false;
  return cfg_.UnixLike ? cfg_.UnixLike() : ::getuid() != 0;
}

std::expected<std::string, std::string> AttnUploads::attnHome() const {
  if (cfg_.More && cfg_.More->Home) return cfg_.More->Home();
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return std::string(res->pw_dir);
  return std::unexpected(std::string("home directory unknown"));
}

std::expected<std::uint64_t, std::string> AttnUploads::attnFree(const std::string& dir) const {
  if (cfg_.More && cfg_.More->FreeBytes) return cfg_.More->FreeBytes(dir);
  return attnFreeBytesOS(dir);
}

void AttnUploads::unregisterLocked(const std::shared_ptr<attnUpload>& u) {
  auto it = act_.find(u->cid);
  if (it != act_.end() && it->second == u) act_.erase(it);
}

void AttnUploads::replyLocked(const std::shared_ptr<Client>& c, AttnXRes r) {
  if (!c || c->closingLocked() || c->doneLocked()) return;
  AttnFeature::postXRes(*c, r);
}

// ---- Frames ----------------------------------------------------------------------------

std::string AttnUploads::upFrame(Client& c, std::uint8_t op, base::ByteView payload) {
  if (op == kAttnUpOpBegin) return upBegin(c, payload);
  Manager& m = c.manager();
  const auto id = attnUpFrameId(payload);
  std::shared_ptr<attnUpload> u;
  {
    std::lock_guard lk(m.mu());
    if (!id) {
      c.postError(0, kErrPayload, kAttnUpErr);
      return {};
    }
    auto it = act_.find(c.id());
    if (it == act_.end() || it->second->raw != *id) {
      AttnXRes r;
      r.req = base::LowerHex(base::ByteView(id->data(), id->size()));
      r.op = std::string(opWord(op));
      r.err = std::string(kAttnGone);
      AttnFeature::postXRes(c, r);
      return {};
    }
    u = it->second;
  }
  const base::ByteView rest = payload.subspan(8);
  switch (op) {
    case kAttnUpOpData: upData(u, rest); break;
    case kAttnUpOpEnd: upEnd(u, rest); break;
    default: upCancel(u, {}, "abort"); break;
  }
  return {};
}

std::string AttnUploads::upBegin(Client& c, base::ByteView payload) {
  Manager& m = c.manager();
  const attnUpBeginReq r = attnUpReadBegin(payload);
  std::shared_ptr<Client> self = c.shared_from_this();
  std::shared_ptr<attnUpload> u;
  std::string folder;
  {
    std::lock_guard lk(m.mu());
    if (!r.ok) {
      c.postError(0, kErrPayload, kAttnUpErr);
      return {};
    }
    std::string_view word;
    UpTarget t;
    const base::SysTime now = f_ ? f_->config().now() : base::SysTime{};
    if (!f_ || !f_->attnOwnerCtlLocked(c)) {
      word = kAttnNotPermitted;
    } else if (!onLocked()) {
      word = kUpOff;
    } else if (t = resolveLocked(*f_, c, r.sid); !t.s && !t.ext) {
      word = kAttnGone;
    } else if (r.size < 1 || r.size > kAttnUpMaxSize) {
      word = kUpTooBig;
    } else if (act_.count(c.id()) != 0 || static_cast<int>(act_.size()) >= kAttnUpActiveMax) {
      word = kUpBusy;
    } else {
      if (now - win_ > kAttnUpRateWindow) {
        win_ = now;
        n_ = 0;
      }
      if (n_ >= kAttnUpBeginsPerHour) word = kUpRate;
    }
    if (!word.empty()) {
      m.audit(refusedLine(c.label(), word));
      AttnXRes x;
      x.req = r.req;
      x.op = "begin";
      x.err = std::string(word);
      AttnFeature::postXRes(c, x);
      return {};
    }
    ++n_;
    u = std::make_shared<attnUpload>();
    u->req = r.req;
    u->raw = r.raw;
    u->m = &m;
    u->c = self;
    u->cid = c.id();
    u->label = c.label();
    u->sid = r.sid;
    u->size = r.size;
    u->last = now;
    act_[c.id()] = u;
    folder = attnUpSessName(t.ext ? std::nullopt : std::optional<std::string>(t.s->name), r.sid);
  }

  // The folder walk, the free-space query and the file: without the manager's lock
  // (the upload is registered, so a second begin of this phone meets "busy").
  Created made = upCreate(r.size, folder, r.name);
  std::string word = made.word;
  bool stored = false;
  if (word.empty()) {
    // A cancel (the phone went, a timeout) may have ended the upload meanwhile; the
    // file is handed over only to an upload that still runs, so none is left behind.
    std::lock_guard ul(u->mu);
    if (u->ended || !u->h || !u->h->ctx) {
      word = u->ended ? std::string(kAttnGone) : std::string(kUpFailed);
      made.fd.reset();
      ::unlink(made.path.c_str());
    } else {
      u->f = std::move(made.fd);
      u->path = made.path;
      u->name = made.name;
      stored = true;
    }
  }
  bool cleanup = false;
  {
    std::lock_guard lk(m.mu());
    if (word.empty()) {
      auto it = act_.find(c.id());
      if (c.closingLocked() || c.doneLocked() || it == act_.end() || it->second != u)
        word = std::string(kAttnGone);
    }
    AttnXRes x;
    x.req = r.req;
    x.op = "begin";
    if (!word.empty()) {
      unregisterLocked(u);
      cleanup = stored;
      m.audit(refusedLine(c.label(), word));
      x.err = word;
    } else {
      m.audit(AuditLine("attn_upload_begin")
                  .num("id", r.sid)
                  .word("client", c.label())
                  .num("bytes", r.size)
                  .str());
      x.ok = true;
    }
    replyLocked(self, x);
  }
  if (cleanup) {
    std::lock_guard ul(u->mu);
    if (!u->ended) {
      u->ended = true;
      u->f.reset();
      ::unlink(u->path.c_str());
    }
  }
  return {};
}

AttnUploads::Created AttnUploads::upCreate(std::int64_t size, const std::string& folder,
                                           const std::string& phoneName) {
  Created out;
  auto fail = [&](std::string_view w) {
    out.word = std::string(w);
    return std::move(out);
  };
  auto home = attnHome();
  if (!home) return fail(kUpNoHome);
  const std::string dir = attnUpFolder(*home, folder);
  if (dir.empty()) return fail(kUpBadPath);
  auto used = attnUpUsed(attnUpRoot(*home));
  if (!used || *used + size > kAttnUpQuota) return fail(kUpQuota);
  auto free = attnFree(dir);
  if (!free || *free < static_cast<std::uint64_t>(size + kAttnUpFreeReserve)) return fail(kUpNoSpace);
  std::array<std::uint8_t, 4> rnd{};
  if (::getrandom(rnd.data(), rnd.size(), 0) != static_cast<ssize_t>(rnd.size())) return fail(kUpFailed);
  const std::string name =
      base::LowerHex(base::ByteView(rnd.data(), rnd.size())) + "-" + AttnUploadName(phoneName);
  const std::string path = base::joinPath(dir, name);
  if (base::dirOf(path) != dir || path.substr(dir.size() + 1) != name) return fail(kUpBadPath);
  auto fd = attnUpCreateFile(path);
  if (!fd) return fail(kUpExists);
  out.path = path;
  out.name = name;
  out.fd = std::move(*fd);
  return out;
}

void AttnUploads::upData(const std::shared_ptr<attnUpload>& u, base::ByteView rest) {
  if (rest.size() < 4) {
    upCancel(u, kAttnBadRequest, "data");
    return;
  }
  const std::uint32_t off = base::getLE32(rest.data());
  const base::ByteView piece = rest.subspan(4);
  std::string_view word;
  bool progress = false;
  std::int64_t got = 0;
  {
    std::lock_guard ul(u->mu);
    if (u->ended || !u->f.valid()) return;
    if (static_cast<std::int64_t>(off) != u->got) {
      word = kUpBadOffset;
    } else if (u->got + static_cast<std::int64_t>(piece.size()) > u->size) {
      word = kUpTooBig;
    } else if (!writeAll(u->f.get(), piece) || !u->h->update(piece)) {
      word = kUpWriteFailed;
    } else {
      u->got += static_cast<std::int64_t>(piece.size());
      if (u->got - u->acked >= kAttnUpProgress) {
        u->acked = u->got;
        progress = true;
      }
      got = u->got;
    }
  }
  if (!word.empty()) {
    upCancel(u, word, "data");
    return;
  }
  std::shared_ptr<Client> c = u->c.lock();
  std::lock_guard lk(u->m->mu());
  if (f_) u->last = f_->config().now();
  if (progress) {
    AttnXRes x;
    x.req = u->req;
    x.op = "data";
    x.ok = true;
    x.got = got;
    replyLocked(c, x);
  }
}

void AttnUploads::upEnd(const std::shared_ptr<attnUpload>& u, base::ByteView rest) {
  std::string_view word;
  {
    std::lock_guard ul(u->mu);
    if (u->ended || !u->f.valid()) return;
    if (rest.size() != 32) {
      word = kAttnBadRequest;
    } else if (u->got != u->size) {
      word = kUpShort;
    } else {
      const auto sum = u->h->finish();
      if (!sum || std::memcmp(sum->data(), rest.data(), 32) != 0) {
        word = kUpBadHash;
      } else {
        const int fd = u->f.release();
        const bool synced = ::fsync(fd) == 0;
        if (::close(fd) != 0 || !synced) word = kUpWriteFailed;
      }
    }
    if (word.empty()) u->ended = true;
  }
  if (!word.empty()) {
    upCancel(u, word, "end");
    return;
  }
  std::shared_ptr<Client> c = u->c.lock();
  Manager& m = *u->m;
  std::lock_guard lk(m.mu());
  unregisterLocked(u);
  saved_[u->req] = attnSaved{u->sid, u->path};
  m.audit(AuditLine("attn_upload").num("id", u->sid).word("client", u->label).num("bytes", u->size).str());
  AttnXRes x;
  x.req = u->req;
  x.op = "end";
  x.ok = true;
  x.path = u->path;
  x.name = u->name;
  replyLocked(c, x);
}

void AttnUploads::upCancel(const std::shared_ptr<attnUpload>& u, std::string_view reason,
                           std::string_view op) {
  {
    std::lock_guard ul(u->mu);
    if (u->ended) return;
    u->ended = true;
    u->f.reset();
    // Also a file whose final close failed: no partial file stays behind.
    if (!u->path.empty()) ::unlink(u->path.c_str());
  }
  std::shared_ptr<Client> c = u->c.lock();
  Manager& m = *u->m;
  std::lock_guard lk(m.mu());
  unregisterLocked(u);
  if (!reason.empty()) m.audit(refusedLine(u->label, reason));
  AttnXRes x;
  x.req = u->req;
  x.op = std::string(op);
  x.ok = reason.empty();
  x.err = std::string(reason);
  replyLocked(c, x);
}

void AttnUploads::clientGoneLocked(Client& c, std::uint8_t) {
  auto it = act_.find(c.id());
  if (it == act_.end()) return;
  std::shared_ptr<attnUpload> u = it->second;
  std::weak_ptr<AttnUploads> w = self_;
  c.manager().go(
      "attn_upload_cancel",
      [w, u] {
        if (auto self = w.lock()) self->upCancel(u, kAttnGone, "abort");
      },
      nullptr);
}

void AttnUploads::stop(Manager& m) {
  std::vector<std::shared_ptr<attnUpload>> open;
  {
    std::lock_guard lk(m.mu());
    for (const auto& [cid, u] : act_) open.push_back(u);
  }
  for (const auto& u : open) upCancel(u, kAttnGone, "abort");
}

// ---- The tick ----------------------------------------------------------------------------

void AttnUploads::upTickLocked(Manager& m, base::SysTime now) {
  if (!cfg_.More) return;
  std::weak_ptr<AttnUploads> w = self_;
  for (auto& [cid, u] : act_) {
    if (u->timingOut || now - u->last < kAttnUpIdle) continue;
    u->timingOut = true;
    m.go(
        "attn_upload_cancel",
        [w, u] {
          if (auto self = w.lock()) self->upCancel(u, kUpTimeout, "data");
        },
        nullptr);
  }
  if (sweeping_ || (sweepAt_ != base::SysTime{} && now - sweepAt_ < kAttnUpSweepEvery)) return;
  sweepAt_ = now;
  sweeping_ = true;
  Manager* mp = &m;
  auto done = [w, mp] {
    auto self = w.lock();
    if (!self) return;
    std::lock_guard lk(mp->mu());
    self->sweeping_ = false;
  };
  const bool started = m.go(
      "attn_upload_sweep",
      [w, done] {
        if (auto self = w.lock()) {
          auto home = self->attnHome();
          if (home && !home->empty()) {
            const base::SysTime wall =
                self->cfg_.Wall ? self->cfg_.Wall() : base::SysTime(std::chrono::system_clock::now());
            (void)AttnUploadsSweep(attnUpRoot(*home), wall - kAttnUpKeep);
          }
        }
        done();
      },
      done);
  if (!started) sweeping_ = false;
}

// ---- Typing a saved path --------------------------------------------------------------------

std::string AttnUploads::upType(Client& c, base::ByteView payload) {
  Manager& m = c.manager();
  const attnUpTypeReq r = attnUpReadType(payload);
  // The saved file is looked at without the manager's lock; the checks that follow
  // run under it.
  std::string savedPath;
  if (r.ok) {
    std::lock_guard lk(m.mu());
    if (auto it = saved_.find(r.up); it != saved_.end()) savedPath = it->second.path;
  }
  struct stat st {};
  const bool exists = !savedPath.empty() && ::lstat(savedPath.c_str(), &st) == 0;

  std::function<void()> writes;
  SessionPtr into;
  std::string text;
  {
    std::lock_guard lk(m.mu());
    AttnXRes x;
    x.req = r.req;
    x.op = "type";
    if (!r.ok) {
      x.err = std::string(kAttnBadRequest);
      AttnFeature::postXRes(c, x);
    } else {
      std::string_view word;
      UpTarget t;
      const attnSaved* sv = nullptr;
      if (!f_ || !f_->attnOwnerCtlLocked(c)) {
        word = kAttnNotPermitted;
      } else if (!onLocked()) {
        word = kUpOff;
      } else if (t = resolveLocked(*f_, c, r.sid); !t.s && !t.ext) {
        word = kAttnGone;
      } else if (t.ext) {
        word = kUpNotSupported;
      } else if (auto it = saved_.find(r.up); it == saved_.end() || it->second.sid != r.sid) {
        word = kAttnGone;
      } else if (sv = &it->second;
                 (cfg_.Pc && cfg_.Pc->pcFrozenLocked(r.sid)) || t.a->decide || attnScreenNoKeys(t.a->tail)) {
        word = kAttnNotAnswerable;
      } else if (!exists || sv->path != savedPath) {
        word = kAttnGone;
      } else if (text = attnTypeText(sv->path); text.empty()) {
        word = kUpBadPath;
      }
      if (!word.empty()) {
        m.audit(typeRefusedLine(c.label(), word));
        x.err = std::string(word);
        AttnFeature::postXRes(c, x);
      } else {
        f_->attnInput(m, *t.s);
        m.audit(AuditLine("attn_upload_type").num("id", r.sid).word("client", c.label()).str());
        x.ok = true;
        AttnFeature::postXRes(c, x);
        into = t.s;
      }
    }
    if (f_ && f_->callouts().takeWritesLocked) writes = f_->callouts().takeWritesLocked(m);
  }
  if (writes) writes();
  if (into) attnTypeInto(into, text);
  return {};
}

}  // namespace mossgate::termhost
