#include "pkg/hostsys/socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "pkg/base/acceptloop.h"
#include "pkg/base/base64.h"
#include "pkg/base/context.h"
#include "pkg/base/scope.h"
#include "pkg/base/taskgroup.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/deskhost/agentsock/peercheck.h"
#include "pkg/deskhost/peerexe/peerexe.h"
#include "pkg/hostsys/install.h"
#include "pkg/hostsys/layout.h"
#include "platform/adminright.h"
#include "platform/paths.h"

namespace mossgate::hostsys {

namespace {

// Nesting deeper than this inside a value is refused. A request line (at most 4096
// bytes) cannot nest deeper, so only longer texts, which ParseRequest refuses anyway,
// ever meet the limit; it bounds the walk's recursion.
constexpr int kMaxDepth = static_cast<int>(kMaxRequest / 2);

// A strict JSON reader over the raw line that only checks the grammar and records where
// the top-level members' values lie. It copies nothing, so a password is never held
// anywhere but in the line.
class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}

  std::optional<RawValues> top() {
    RawValues out{};
    std::array<bool, kRequestKeys.size()> seen{};
    skipWS();
    if (!eat('{')) return std::nullopt;
    skipWS();
    if (!eat('}')) {
      for (;;) {
        skipWS();
        std::string_view key;
        if (!string(&key)) return std::nullopt;
        if (key.find('\\') != std::string_view::npos) return std::nullopt;
        auto it = std::find(kRequestKeys.begin(), kRequestKeys.end(), key);
        if (it == kRequestKeys.end()) return std::nullopt;
        const auto k = static_cast<std::size_t>(it - kRequestKeys.begin());
        if (seen[k]) return std::nullopt;
        seen[k] = true;
        skipWS();
        if (!eat(':')) return std::nullopt;
        skipWS();
        const std::size_t start = i_;
        if (!value(0)) return std::nullopt;
        out[k] = s_.substr(start, i_ - start);
        skipWS();
        if (eat(',')) continue;
        if (eat('}')) break;
        return std::nullopt;
      }
    }
    skipWS();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void skipWS() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  static bool hex(char c) { return base::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // A string literal; body gets the bytes between the quotes.
  bool string(std::string_view* body) {
    if (!eat('"')) return false;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        const std::string_view b = s_.substr(start, i_ - start);
        ++i_;
        if (!base::validUTF8(b)) return false;
        if (body) *body = b;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return false;
          for (std::size_t k = i_ + 2; k < i_ + 6; ++k)
            if (!hex(s_[k])) return false;
          i_ += 6;
          continue;
        }
        if (!base::jsonShortEscape(e)) return false;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && base::isDigit(s_[i_])) ++i_;
    return i_ > start;
  }

  bool number() {
    eat('-');
    if (eat('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    const char c = s_[i_];
    switch (c) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        ++i_;
        skipWS();
        if (eat(']')) return true;
        for (;;) {
          skipWS();
          if (!value(depth + 1)) return false;
          skipWS();
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case '{': {
        ++i_;
        skipWS();
        if (eat('}')) return true;
        for (;;) {
          skipWS();
          if (!string(nullptr)) return false;
          skipWS();
          if (!eat(':')) return false;
          skipWS();
          if (!value(depth + 1)) return false;
          skipWS();
          if (eat(',')) continue;
          return eat('}');
        }
      }
      default:
        if (c == '-' || base::isDigit(c)) return number();
        return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::size_t keyIndex(std::string_view key) {
  return static_cast<std::size_t>(std::find(kRequestKeys.begin(), kRequestKeys.end(), key) - kRequestKeys.begin());
}

// Decoders of one raw value into its field; false on the wrong JSON type.
bool readString(std::string_view raw, std::string& out) {
  if (raw.empty()) return true;
  auto s = base::jsonString(raw);
  if (!s) return false;
  out = std::move(*s);
  return true;
}
bool readBool(std::string_view raw, bool& out) {
  if (raw.empty()) return true;
  if (raw == "true") out = true;
  else if (raw == "false") out = false;
  else return false;
  return true;
}
bool readInt(std::string_view raw, std::int64_t& out) {
  if (raw.empty()) return true;
  auto v = base::jsonInt(raw);
  if (!v) return false;
  out = *v;
  return true;
}

bool decode(const RawValues& raw, Request& r) {
  auto at = [&raw](std::string_view key) { return raw[keyIndex(key)]; };
  if (!readInt(at("v"), r.V) || !readString(at("op"), r.Op) || !readString(at("wallet"), r.Wallet) ||
      !readString(at("auth"), r.Auth) || !readString(at("hostname"), r.Hostname) || !readBool(at("reset"), r.Reset) ||
      !readString(at("user"), r.User) || !readString(at("os_user"), r.OSUser) || !readString(at("name"), r.Name) ||
      !readBool(at("counts"), r.Counts) || !readBool(at("clear"), r.Clear) || !readString(at("code"), r.Code) ||
      !readString(at("account"), r.Account))
    return false;
  if (auto d = at("delay"); !d.empty()) {
    std::int64_t v = 0;
    if (!readInt(d, v)) return false;
    r.Delay = v;
  }
  if (auto s = at("settings"); !s.empty()) {
    auto j = base::parseJSON(s);
    if (!j || !j->is_array()) return false;
    std::vector<std::string> items;
    for (const auto& e : *j) {
      if (!e.is_string()) return false;
      items.push_back(e.get<std::string>());
    }
    r.Settings = std::move(items);
  }
  if (auto p = at("password"); !p.empty()) {
    auto sec = Secret::Decode(p);
    if (!sec) return false;
    r.Password = std::move(*sec);
  }
  return true;
}

bool validAuth(const Request& r) { return r.PowerAuth().has_value(); }

bool isOneOf(std::string_view op, std::initializer_list<std::string_view> ops) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

bool validPowerItems(const std::vector<std::string>& items) {
  if (items.empty() || items.size() > kPowerItems.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (std::find(kPowerItems.begin(), kPowerItems.end(), items[i]) == kPowerItems.end()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (items[j] == items[i]) return false;
  }
  return true;
}

// The rules of the operation's group (set-owner's record built on success).
bool validForOp(const Request& r, std::optional<SetOwnerRecord>& owner) {
  const bool noWallet = r.Wallet.empty(), noAuth = r.Auth.empty(), noHost = r.Hostname.empty(), noReset = !r.Reset,
             noSettings = !r.Settings.has_value();
  const std::string_view op = r.Op;
  if (isOneOf(op, {"status", "enable", "disable", "code-off", "check-update", "power-status", "code-terminal-off"}))
    return noWallet && noAuth && noHost && noReset && noSettings;
  if (isOneOf(op, {"code-on", "code-on-noprompt", "code-terminal-on"}))
    return noWallet && noHost && noReset && noSettings && validAuth(r);
  if (isOneOf(op, {"seats-add", "seats-list", "seats-remove", "seats-admin", "seats-upgrade"}))
    return noHost && noReset && noSettings && validAuth(r) && validSeatRequest(r);
  if (op == "power-apply") return noWallet && noHost && noReset && validAuth(r) && r.Settings && validPowerItems(*r.Settings);
  if (op == "power-undo") return noWallet && noHost && noReset && validAuth(r) && noSettings;
  if (op == "authrestart")
    return noWallet && noHost && noReset && noSettings && validAuth(r) && r.Delay && r.Password &&
           ValidAuthRestart(r.User, r.Password->bytes(), *r.Delay);
  if (op == "set-owner") {
    if (!noSettings) return false;
    if (!isOneOf(r.Code, {"", "on", "on-noprompt"})) return false;
    // The owner wallet: trimmed, empty stays empty, otherwise an address in lower case.
    const std::string_view trimmed = base::trimSpace(r.Wallet);
    std::string wallet;
    if (!trimmed.empty()) {
      wallet = NormWallet(trimmed);
      if (wallet.empty()) return false;
    }
    if (wallet.empty() && r.Code.empty()) return false;
    if (!r.Account.empty() && (wallet.empty() || !base::allDigits(r.Account, 10, 10))) return false;
    auto auth = r.PowerAuth();
    if (!auth || !validHostname(r.Hostname)) return false;
    SetOwnerRecord rec;
    rec.Wallet = std::move(wallet);
    rec.Code = r.Code;
    rec.Auth.assign(auth->begin(), auth->end());
    rec.Hostname = r.Hostname;
    rec.Reset = r.Reset;
    rec.Account = r.Account;
    owner = std::move(rec);
    return true;
  }
  return false;
}

}  // namespace

std::optional<RawValues> walkKeys(std::string_view line) { return Walker(line).top(); }

std::optional<std::array<std::uint8_t, 32>> Request::PowerAuth() const {
  auto b = base::decodeBase64Strict(Auth, base::Base64::Std);
  if (!b || b->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

SeatRequest Request::SeatReq() const {
  SeatRequest s;
  std::string_view op = Op;
  if (op.starts_with("seats-")) op.remove_prefix(6);
  s.Op = op;
  s.OSUser = OSUser;
  s.Wallet = Wallet;
  s.Name = Name;
  s.Counts = Counts;
  s.Clear = Clear;
  return s;
}

std::expected<ParsedRequest, std::string> ParseRequest(std::string_view line) {
  auto refuse = [] { return std::unexpected(std::string(kErrBadRequest)); };
  if (line.empty() || line.size() > kMaxRequest) return refuse();
  auto raw = walkKeys(line);
  if (!raw) return refuse();
  ParsedRequest p;
  Request& r = p.Req;
  // A refusal below drops p, whose Secret wipes itself.
  if (!decode(*raw, r)) return refuse();
  if (r.V != 1) return refuse();
  if (r.Op != "authrestart" && (!r.User.empty() || r.Password || r.Delay)) return refuse();
  if (!r.Op.starts_with("seats-") && (!r.OSUser.empty() || !r.Name.empty() || r.Counts || r.Clear)) return refuse();
  if (r.Op != "set-owner" && (!r.Code.empty() || !r.Account.empty())) return refuse();
  if (!validForOp(r, p.Owner)) return refuse();
  return p;
}

bool validHostname(std::string_view name) {
  if (name.empty()) return true;
  if (name.size() > 64 || !base::validUTF8(name)) return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto d = base::decodeRune(rest);
    const char32_t r = d.rune;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == '"' || r == '\\') return false;
    rest.remove_prefix(d.width);
  }
  return true;
}

bool ValidUser(std::string_view name) {
  if (name.empty() || name.size() > 32 || name == "root") return false;
  const auto lowerOr_ = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!lowerOr_(name[0])) return false;
  for (char c : name.substr(1))
    if (!lowerOr_(c) && !base::isDigit(c) && c != '.' && c != '-') return false;
  return true;
}

std::string NormWallet(std::string_view text) {
  std::string w = base::lowerASCII(base::trimSpace(text));
  if (w.size() != 42 || !w.starts_with("0x")) return "";
  for (char c : std::string_view(w).substr(2))
    if (!base::isDigit(c) && !(c >= 'a' && c <= 'f')) return "";
  return w;
}

namespace {
bool seatName(std::string_view name) {
  if (name.size() > 32) return false;
  for (char c : name)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}
bool normalWallet(std::string_view w) { return !w.empty() && NormWallet(w) == w; }
}  // namespace

bool validSeatRequest(const Request& r) {
  const bool noWallet = r.Wallet.empty(), noUser = r.OSUser.empty(), noName = r.Name.empty();
  if (r.Op == "seats-add") return ValidUser(r.OSUser) && normalWallet(r.Wallet) && seatName(r.Name) && !r.Clear;
  if (r.Op == "seats-list" || r.Op == "seats-upgrade") return noWallet && noUser && noName && !r.Counts && !r.Clear;
  if (r.Op == "seats-remove") return ValidUser(r.OSUser) && noWallet && noName && !r.Counts && !r.Clear;
  if (r.Op == "seats-admin") {
    if (!noUser || !noName || r.Counts) return false;
    return r.Clear ? noWallet : normalWallet(r.Wallet);
  }
  return false;
}

std::expected<std::string, std::string> AppRequirement(std::string_view team) {
  if (!ValidTeamID(team)) return std::unexpected(std::string("hostsys: bad Team ID pin"));
  std::vector<std::string> ids;
  for (auto id : kAppIDs) {
    if (!ValidBundleID(id)) return std::unexpected(std::string("hostsys: bad app bundle id"));
    ids.emplace_back(id);
  }
  return deskhost::DeveloperIDRequirementAny(ids, team);
}

std::expected<void, std::string> PeerIsApp(int fd) {
  if (platform::kAppProgram.empty()) return std::unexpected(std::string("hostsys: no app program on this system"));
  auto pin = deskhost::peerexe::PinExecutable(fd, platform::kAppProgram);
  if (!pin) return std::unexpected(pin.error());
  (*pin)->Close();
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads through the first newline into buf within the deadline, leaving any later bytes
// in the socket (they belong to the connection watcher). The line's length with its
// newline, or 0 on any failure: the deadline, the end of the stream, a read error, or no
// newline within buf.
std::size_t readLine(int fd, std::span<std::uint8_t> buf, Clock::time_point deadline) {
  std::size_t have = 0;
  while (have < buf.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (r < 0 && errno != EINTR) return 0;
    if (r <= 0) continue;
    // Look first, then take only what belongs to the line.
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return 0;
    std::size_t take = static_cast<std::size_t>(n);
    bool line = false;
    for (std::size_t i = 0; i < take; ++i)
      if (buf[have + i] == '\n') {
        take = i + 1;
        line = true;
        break;
      }
    const ssize_t got = ::recv(fd, buf.data() + have, take, MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(take)) return 0;
    have += take;
    if (line) return have;
  }
  return 0;
}

// Writes the reply and its newline within the deadline; failures are ignored (the
// connection is closed next).
void writeReply(int fd, const Reply& r) {
  std::string line = encodeReply(r);
  line.push_back('\n');
  const auto deadline = Clock::now() + kLineDeadline;
  std::size_t off = 0;
  while (off < line.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (pr < 0 && errno != EINTR) return;
    if (pr <= 0) continue;
    const ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

bool waits(std::string_view op) {
  return op == "code-off" || op == "code-terminal-off" || op == "code-on" || op == "code-on-noprompt" ||
         op == "code-terminal-on" || op == "power-apply" || op == "power-undo" || op == "authrestart" ||
         op == "set-owner" || op.starts_with("seats-");
}

}  // namespace

void Handle(Server& srv, base::OwnedFd conn, const ServeOptions& opts) {
  const Deps& deps = srv.deps();
  const int fd = conn.get();
  auto logLine = [&deps](const std::string& line) {
    if (deps.Logf) deps.Logf(line);
  };

  std::array<std::uint8_t, kRequestBuffer> raw{};
  std::optional<ParsedRequest> parsed;
  // The line and the password are zeroed however the handler ends.
  auto wipe = base::Defer([&] {
    wipeBytes(raw.data(), raw.size());
    std::span<const std::uint8_t> pw;
    if (parsed && parsed->Req.Password) {
      parsed->Req.Password->Wipe();
      pw = parsed->Req.Password->bytes();
    }
    if (opts.Wiped) opts.Wiped(raw, pw);
  });

  std::int64_t uid = -1;
  if (deps.PeerUID) {
    if (auto u = deps.PeerUID(fd)) uid = *u;
  }
  if (uid < 0) return writeReply(fd, Reply::failed("bad_peer", "peer unknown"));
  if (uid != 0) {
    if (deps.DevBuild) {
      logLine("event=system_peer_codesig_skipped WARNING=development_build_peer_uid_only uid=" + std::to_string(uid));
    } else if (!deps.PeerCheck || !deps.PeerCheck(fd)) {
      logLine("event=system_peer_refused uid=" + std::to_string(uid) + " reason=code_signature");
      return writeReply(fd, Reply::failed("bad_peer", "only Mossgate.app may use this socket"));
    }
  }

  const std::size_t n = readLine(fd, raw, Clock::now() + opts.ReadTimeout);
  if (n == 0) return writeReply(fd, Reply::failed("bad_request", "one JSON line expected"));
  std::size_t len = n;
  while (len > 0 && (raw[len - 1] == '\n' || raw[len - 1] == '\r')) --len;
  {
    auto p = ParseRequest(std::string_view(reinterpret_cast<const char*>(raw.data()), len));
    if (!p) return writeReply(fd, Reply::failed("bad_request", "malformed request"));
    parsed.emplace(std::move(*p));
  }
  const Request& req = parsed->Req;

  platform::PeerCred peer;
  if (auto c = platform::peerCredentials(fd)) peer = *c;
  peer.uid = static_cast<int>(uid);

  // A waiting operation runs under a context that the peer's close, a read error or any
  // further byte cancels; the watcher ends when the connection is shut down below.
  auto ctx = base::Context::withCancel(base::Context::background());
  base::TaskGroup watcher;
  bool watching = false;
  // Ends the watcher (its read returns once the connection is shut down) and the
  // operation's context; idempotent.
  auto endWatch = [&] {
    if (watching) ::shutdown(fd, SHUT_RDWR);
    watching = false;
    watcher.Wait();
    ctx->cancel();
  };
  auto stopWatcher = base::Defer(endWatch);
  if (waits(req.Op)) {
    try {
      watcher.Go([fd, ctx] {
        std::uint8_t b = 0;
        for (;;) {
          const ssize_t r = ::recv(fd, &b, 1, 0);
          if (r < 0 && errno == EINTR) continue;
          break;
        }
        ctx->cancel();
      });
      watching = true;
    } catch (const std::exception&) {
      // No thread: the operation runs without noticing the peer's departure.
    }
  }

  const auto auth = req.PowerAuth();
  const std::span<const std::uint8_t> authBytes = auth ? std::span<const std::uint8_t>(*auth) : std::span<const std::uint8_t>();
  Reply reply;
  const std::string_view op = req.Op;
  if (op == "status") {
    reply = Reply::ok();
    reply.Status = srv.Status(uid);
  } else if (op == "enable" || op == "disable") {
    reply = srv.SetEnabled(uid, op == "enable");
  } else if (op == "check-update") {
    reply = srv.CheckUpdate();
  } else if (op == "power-status") {
    reply = srv.PowerStatus();
  } else if (op == "code-off" || op == "code-on" || op == "code-on-noprompt") {
    reply = srv.CodeMode(ctx, peer, op != "code-off", op == "code-on", authBytes);
  } else if (op == "code-terminal-off" || op == "code-terminal-on") {
    reply = srv.CodeTerm(ctx, peer, op == "code-terminal-on", authBytes);
  } else if (op == "power-apply" || op == "power-undo") {
    static const std::vector<std::string> none;
    reply = srv.PowerChange(ctx, peer, req.Settings ? *req.Settings : none, authBytes, op == "power-undo");
  } else if (op == "authrestart") {
    // The line is not needed any more: the password lives on in its own buffer only.
    wipeBytes(raw.data(), raw.size());
    reply = srv.AuthRestart(ctx, peer, req.User, req.Password->bytes(), static_cast<int>(*req.Delay), authBytes);
  } else if (op == "set-owner") {
    reply = srv.SetOwner(ctx, peer, *parsed->Owner);
  } else {
    reply = srv.SeatOp(ctx, peer, authBytes, req.SeatReq());
  }
  writeReply(fd, reply);
  // The reply is out: nothing more is read, and the hand-over below may end the process.
  endWatch();

  if (op == "set-owner" && reply.Ok && reply.Installed && deps.Handoff) deps.Handoff();
  if (op == "check-update" && reply.Updated && deps.Restart) deps.Restart();
}

std::string Serve(Server& srv, int listener, const ServeOptions& opts) {
  base::TaskGroup conns;
  std::atomic<std::size_t> busy{0};
  const int err = base::acceptLoop(
      listener, -1,
      [&](base::OwnedFd conn) {
        conns.Reap();
        if (busy.fetch_add(1) >= kMaxConns) {
          busy.fetch_sub(1);
          return;  // closed without a reply
        }
        try {
          auto c = std::make_shared<base::OwnedFd>(std::move(conn));
          conns.Go([&srv, &busy, &opts, c] {
            Handle(srv, std::move(*c), opts);
            busy.fetch_sub(1);
          });
        } catch (const std::exception&) {
          busy.fetch_sub(1);  // no thread: closed without a reply
        }
      },
      [&srv](int e, bool first) {
        if (first && srv.deps().Logf)
          srv.deps().Logf(std::string("event=system_accept_retry err=") + std::strerror(e));
      });
  conns.Wait();
  return std::string("accept: ") + std::strerror(err);
}

}  // namespace mossgate::hostsys
