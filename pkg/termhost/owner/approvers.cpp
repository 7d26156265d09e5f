#include "pkg/termhost/owner/approvers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "pkg/attnact/keys.h"
#include "pkg/base/base64.h"
#include "pkg/base/files.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

namespace {

using base::Json;

std::int64_t unixSec(base::SysTime t) { return base::unixMillis(t) / 1000; }

bool isHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

const Json* typed(const Json& o, const char* k, bool (Json::*is)() const, bool& bad) {
  const Json* v = base::member(o, k);
  if (v && !(v->*is)()) bad = true;
  return v && !bad ? v : nullptr;
}

}  // namespace

std::string normWallet(std::string_view w) {
  while (!w.empty() && std::isspace(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
  while (!w.empty() && std::isspace(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
  std::string out(w);
  if (out.size() == 42 && out[0] == '0' && (out[1] == 'x' || out[1] == 'X') && isHex(out.substr(2))) {
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

Json ApprInfo::toJson() const {
  Json o = Json::object();
  o["kid"] = Kid;
  o["name"] = Name;
  o["platform"] = Platform;
  o["added"] = Added;
  if (LastUsed != 0) o["last_used"] = LastUsed;
  return o;
}

std::string AttnApprovers::path() const { return base::joinPath(dir_, kApproversFile); }
std::string AttnApprovers::lockPath() const { return base::joinPath(dir_, kApproversLockDir); }
base::SysTime AttnApprovers::now() const { return Now ? Now() : base::SysTime(std::chrono::system_clock::now()); }

std::expected<AttnApprovers::store, std::string> AttnApprovers::read() const {
  auto text = base::readFileErrno(path());
  if (!text) {
    if (text.error() == ENOENT) return store{};
    return std::unexpected(base::fileErrorText("read", path(), text.error()));
  }
  const auto unreadable = std::unexpected(std::string(kErrApprUnreadable));
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return unreadable;
  const Json* v = base::member(*j, "v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return unreadable;
  store s;
  bool bad = false;
  if (const Json* w = typed(*j, "wallet", &Json::is_string, bad)) s.wallet = w->get<std::string>();
  const Json* list = base::member(*j, "approvers");
  if (list && !list->is_null() && !list->is_array()) bad = true;
  if (list && list->is_array()) {
    for (const Json& e : *list) {
      if (!e.is_object()) return unreadable;
      entry x;
      if (const Json* f = typed(e, "kid", &Json::is_string, bad)) x.kid = f->get<std::string>();
      if (const Json* f = typed(e, "pub", &Json::is_string, bad)) x.pub = f->get<std::string>();
      if (const Json* f = typed(e, "name", &Json::is_string, bad)) x.name = f->get<std::string>();
      if (const Json* f = typed(e, "platform", &Json::is_string, bad)) x.platform = f->get<std::string>();
      if (const Json* f = typed(e, "added", &Json::is_number_integer, bad)) x.added = f->get<std::int64_t>();
      if (const Json* f = typed(e, "last_used", &Json::is_number_integer, bad)) x.lastUsed = f->get<std::int64_t>();
      if (const Json* f = typed(e, "attest", &Json::is_array, bad)) {
        for (const Json& t : *f) {
          if (!t.is_string()) return unreadable;
          x.attest.push_back(t.get<std::string>());
        }
      }
      if (bad) return unreadable;
      s.approvers.push_back(std::move(x));
    }
  }
  if (bad) return unreadable;
  return s;
}

std::expected<void, std::string> AttnApprovers::write(const store& s) const {
  if (auto d = base::EnsureDir(dir_); !d) return d;
  Json o = Json::object();
  o["v"] = 1;
  o["wallet"] = s.wallet;
  Json list = Json::array();
  for (const entry& e : s.approvers) {
    Json x = Json::object();
    x["kid"] = e.kid;
    x["pub"] = e.pub;
    x["name"] = e.name;
    x["platform"] = e.platform;
    x["added"] = e.added;
    if (e.lastUsed != 0) x["last_used"] = e.lastUsed;
    if (!e.attest.empty()) x["attest"] = e.attest;
    list.push_back(std::move(x));
  }
  o["approvers"] = std::move(list);
  return base::writeFileAtomic(path(), base::marshalJSON(o) + "\n", 0600);
}

std::expected<void, std::string> AttnApprovers::lock() const {
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  const std::string lp = lockPath();
  for (;;) {
    if (auto d = base::EnsureDir(dir_); !d) return d;
    if (::mkdir(lp.c_str(), 0700) == 0) return {};
    const int err = errno;
    if (err != EEXIST) return std::unexpected(base::fileErrorText("mkdir", lp, err));
    struct stat st {};
    if (::lstat(lp.c_str(), &st) == 0) {
      const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      if (std::chrono::system_clock::now() - mtime > kApproversLockStale) {
        // A holder that crashed: take its place at once (unless what is there cannot be
        // removed, which waits like a live holder).
        if (::rmdir(lp.c_str()) == 0) continue;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kErrApprLocked));
    std::this_thread::sleep_for(kApproversLockPoll);
  }
}

void AttnApprovers::unlock() const { ::rmdir(lockPath().c_str()); }

std::expected<void, std::string> AttnApprovers::change(const changeFn& fn) {
  std::lock_guard lk(mu_);
  if (auto l = lock(); !l) return l;
  auto s = read();
  store st = s ? std::move(*s) : store{};  // an unreadable file is replaced by this change
  std::expected<void, std::string> out;
  auto changed = fn(st);
  if (!changed) {
    out = std::unexpected(changed.error());
  } else if (*changed) {
    out = write(st);
  }
  unlock();
  return out;
}

ApproverMap AttnApprovers::usable(const std::string& owner) const {
  ApproverMap out;
  if (owner.empty()) return out;
  auto s = read();
  if (!s || !termticket::WalletEquals(s->wallet, owner)) return out;
  for (const entry& e : s->approvers) {
    if (out.size() >= kApproversMax) break;
    auto pub = base::decodeBase64Strict(e.pub, base::Base64::RawURL);
    if (!pub || !attnact::ParsePublicKey(*pub) || attnact::KeyID(*pub) != e.kid) continue;
    attnact::Approver a;
    a.Kid = e.kid;
    a.Pub = std::move(*pub);
    a.Name = e.name;
    a.Platform = e.platform;
    a.Wallet = s->wallet;
    a.Added = base::fromUnixMillis(e.added * 1000);
    out.emplace(e.kid, std::move(a));
  }
  return out;
}

std::expected<void, std::string> AttnApprovers::Use(std::string_view owner,
                                                    const std::function<void(const ApproverMap&)>& fn) {
  const std::string o = normWallet(owner);
  std::lock_guard lk(mu_);
  if (auto l = lock(); !l) return l;
  fn(usable(o));
  unlock();
  return {};
}

ApproverMap AttnApprovers::Lookup(std::string_view owner) {
  const std::string o = normWallet(owner);
  std::lock_guard lk(mu_);
  return usable(o);
}

std::vector<ApprInfo> AttnApprovers::List(std::string_view wallet) {
  const std::string w = normWallet(wallet);
  std::vector<ApprInfo> out;
  std::lock_guard lk(mu_);
  auto s = read();
  if (!s) return out;
  if (!w.empty() && !termticket::WalletEquals(s->wallet, w)) return out;
  for (const entry& e : s->approvers) out.push_back(ApprInfo{e.kid, e.name, e.platform, e.added, e.lastUsed});
  std::stable_sort(out.begin(), out.end(), [](const ApprInfo& a, const ApprInfo& b) { return a.Added < b.Added; });
  return out;
}

std::string AttnApprovers::Owner() {
  std::lock_guard lk(mu_);
  auto s = read();
  return s ? s->wallet : std::string();
}

std::expected<void, std::string> AttnApprovers::AddIf(std::string_view owner, const std::vector<std::string>& attest,
                                                      const std::function<bool()>& cond, const attnact::Approver& a) {
  const std::string o = normWallet(owner);
  if (o.empty()) return std::unexpected(std::string(kErrApprNoOwner));
  if (!attnact::ParsePublicKey(a.Pub) || attnact::KeyID(a.Pub) != a.Kid)
    return std::unexpected(std::string(kErrApprBadKey));
  std::vector<std::string> kept;
  for (const std::string& t : attest) {
    if (kept.size() >= kApprAttestMax) break;
    if (t.size() <= kApprAttestBytes) kept.push_back(t);
  }
  return change([&](store& s) -> std::expected<bool, std::string> {
    if (cond && !cond()) return std::unexpected(std::string(kErrApprOwnerChanged));
    if (!termticket::WalletEquals(s.wallet, o)) s = store{o, {}};
    std::erase_if(s.approvers, [&](const entry& e) { return e.kid == a.Kid; });
    if (s.approvers.size() >= kApproversMax) return std::unexpected(std::string(kErrApprFull));
    entry e;
    e.kid = a.Kid;
    e.pub = base::encodeBase64(a.Pub, base::Base64::RawURL);
    e.name = a.Name;
    e.platform = a.Platform;
    e.added = unixSec(now());
    e.attest = std::move(kept);
    s.wallet = o;
    s.approvers.push_back(std::move(e));
    return true;
  });
}

std::expected<bool, std::string> AttnApprovers::Revoke(std::string_view kid) {
  bool removed = false;
  auto r = change([&](store& s) -> std::expected<bool, std::string> {
    removed = std::erase_if(s.approvers, [&](const entry& e) { return e.kid == kid; }) > 0;
    return removed;
  });
  if (!r) return std::unexpected(r.error());
  return removed;
}

std::expected<int, std::string> AttnApprovers::Clear() {
  int n = 0;
  auto r = change([&](store& s) -> std::expected<bool, std::string> {
    n = static_cast<int>(s.approvers.size());
    if (n == 0 && s.wallet.empty()) return false;
    s = store{};
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return n;
}

std::expected<int, std::string> AttnApprovers::ClearUnless(std::string_view wallet) {
  const std::string w = normWallet(wallet);
  std::expected<store, std::string> s;
  {
    std::lock_guard lk(mu_);
    s = read();
  }
  if (!s) return Clear();
  if (!s->approvers.empty() && (w.empty() || !termticket::WalletEquals(s->wallet, w))) return Clear();
  return 0;
}

std::expected<void, std::string> AttnApprovers::Touch(std::string_view kid, base::SysTime at) {
  const std::int64_t t = unixSec(at);
  return change([&](store& s) -> std::expected<bool, std::string> {
    for (entry& e : s.approvers) {
      if (e.kid != kid) continue;
      if (t - e.lastUsed < kApproverTouchEvery) return false;
      e.lastUsed = t;
      return true;
    }
    return false;
  });
}

}  // namespace mossgate::termhost
