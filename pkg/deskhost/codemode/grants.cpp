#include "pkg/deskhost/codemode/grants.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstring>

#include "pkg/base/strings.h"
#include "pkg/deskhost/codemode/authorizer.h"

namespace mossgate::deskhost::codemode {

std::string srcKey(std::string_view ip) {
  const std::string text(base::trimSpace(ip));
  if (text.empty() || text.find('\0') != std::string::npos) return {};
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string();
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string();
  }
  // The /64 network: every address of one household or subscriber shares it.
  std::memset(&v6.s6_addr[8], 0, 8);
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) : std::string();
}

CodeHash keyedHash(const std::array<std::uint8_t, 32>& key, std::string_view text) {
  static_assert(crypto_auth_hmacsha256_KEYBYTES == 32 && crypto_auth_hmacsha256_BYTES == 32);
  CodeHash out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// ---------------------------------------------------------------------------------
// The authorizer's grant methods.

CodeHash Authorizer::keyedLocked(std::string_view text) const { return keyedHash(key_, text); }

void Authorizer::fileGrantLocked(std::map<std::string, grantPtr>& table, const grantPtr& g) {
  // Room for a new controller: drop any one entry (the table only speeds up the next
  // session's start; a dropped controller simply needs the Ky call again).
  if (!table.contains(g->uid) && table.size() > kMaxGrants) table.erase(table.begin());
  table[g->uid] = g;
}

bool Authorizer::repeatWrong(std::string_view code) {
  init();
  std::lock_guard lock(mu_);
  const CodeHash h = keyedLocked(code);
  if (rc_.wrong.contains(h)) return true;
  if (rc_.wrong.size() >= kMaxWrongCodes) rc_.wrong.clear();
  rc_.wrong.insert(h);
  return false;
}

void Authorizer::approve(std::string_view code, base::SysTime approvedAt, const auth::Request& req) {
  init();
  const std::string src = srcKey(req.ControllerIP);
  std::lock_guard lock(mu_);
  if (src.empty()) return;
  auto g = std::make_shared<grant>();
  g->uid = req.ControllerID;
  g->src = src;
  g->code = keyedLocked(code);
  g->approved = approvedAt;
  fileGrantLocked(rc_.pend, g);
}

void Authorizer::SessionStarted(const auth::Request& req, std::string_view kind) {
  if (kind != auth::kKindCode) return;
  const std::string src = srcKey(req.ControllerIP);
  std::lock_guard lock(mu_);
  auto p = rc_.pend.find(req.ControllerID);
  if (p == rc_.pend.end()) return;
  grantPtr g = p->second;
  if (g->uid != req.ControllerID || g->src.empty() || g->src != src) return;
  rc_.pend.erase(p);
  auto in = rc_.grants.find(req.ControllerID);
  if (in == rc_.grants.end() && rc_.grants.size() > kMaxGrants) {
    // Make room by dropping the idle grant that ended first; with every grant in use
    // this session runs without one.
    auto oldest = rc_.grants.end();
    for (auto it = rc_.grants.begin(); it != rc_.grants.end(); ++it) {
      if (!it->second->live.empty()) continue;
      if (oldest == rc_.grants.end() || it->second->ended < oldest->second->ended) oldest = it;
    }
    if (oldest == rc_.grants.end()) return;
    rc_.grants.erase(oldest);
  }
  rc_.grants[req.ControllerID] = g;  // replaces another grant of this controller
  g->live.insert(req.SessionID);
  rc_.sess[req.SessionID] = g;
}

void Authorizer::SessionEnded(const auth::Request& req, std::string_view kind, bool revoked) {
  if (kind != auth::kKindCode) return;
  const bool on = State().Reason.empty();
  const base::SysTime at = now();
  std::lock_guard lock(mu_);
  auto s = rc_.sess.find(req.SessionID);
  if (s == rc_.sess.end()) return;
  grantPtr g = s->second;
  rc_.sess.erase(s);
  g->live.erase(req.SessionID);
  if (revoked || !on) {
    // The grant is gone with every session on it.
    std::erase_if(rc_.sess, [&](const auto& e) { return e.second == g; });
    if (auto it = rc_.grants.find(g->uid); it != rc_.grants.end() && it->second == g) rc_.grants.erase(it);
    if (auto it = rc_.pend.find(g->uid); it != rc_.pend.end() && it->second == g) rc_.pend.erase(it);
    return;
  }
  if (g->live.empty()) g->ended = at;
}

void Authorizer::CodeRotated(std::string_view newCode) {
  init();
  std::lock_guard lock(mu_);
  const CodeHash h = keyedLocked(newCode);
  for (auto& [uid, g] : rc_.grants) {
    if (g->live.empty()) continue;
    g->rotatedTo = h;
    g->hasRot = true;
  }
}

std::pair<bool, auth::Decision> Authorizer::resume(const base::ContextPtr& ctx, const codemode::Switch& sw,
                                                   const codemode::Owner& owner, const auth::Request& req) {
  init();
  const std::string src = srcKey(req.ControllerIP);
  const base::SysTime at = now();
  // Whether g may still be used with the code whose keyed hash is cur.
  const auto follows = [](const grant& g, const CodeHash& cur) {
    return g.code == cur || (g.hasRot && g.rotatedTo == cur);
  };
  grantPtr g;
  {
    std::lock_guard lock(mu_);
    const CodeHash claimed = keyedLocked(req.Claims.Code);
    const CodeHash cur = keyedLocked(owner.Code);
    auto it = rc_.grants.find(req.ControllerID);
    if (it == rc_.grants.end()) return {false, {}};
    const grant& x = *it->second;
    const bool fits = x.uid == req.ControllerID && !src.empty() && x.src == src && x.code == claimed &&
                      at - x.approved <= kGrantLifetime &&
                      (!x.live.empty() || at - x.ended <= kGrantReconnectWindow) && follows(x, cur);
    if (!fits) return {false, {}};
    g = it->second;
  }
  auto refused = [](std::string_view why) {
    auth::Decision d = auth::Refusal(why);
    d.Kind = std::string(auth::kKindCode);
    return std::pair<bool, auth::Decision>{true, d};
  };
  if (ownerActive()) return refused(kOwnerSessionActive);
  if (sw.Prompt) {
    if (auth::Decision d = ask(ctx, req); !d.Allow) return {true, d};
    // The prompt may have been open for many seconds: look at the code again.
    const CurrentCode again = current();
    bool valid = false;
    if (again.Reason.empty() && !again.Paused) {
      std::lock_guard lock(mu_);
      auto it = rc_.grants.find(req.ControllerID);
      valid = it != rc_.grants.end() && it->second == g && follows(*g, keyedLocked(again.Owner.Code));
    }
    if (!valid || ownerActive()) return refused(kCodeOffChanged);
  }
  if (ctx->done()) return refused(kCodeOffGone);
  {
    std::lock_guard lock(mu_);
    fileGrantLocked(rc_.pend, g);
  }
  auth::Decision ok;
  ok.Allow = true;
  ok.ErrCode = 0;
  ok.Reason = std::string(kApprovedResume);
  ok.Kind = std::string(auth::kKindCode);
  return {true, ok};
}

}  // namespace mossgate::deskhost::codemode
