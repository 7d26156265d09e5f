#include "pkg/termhost/share/session_audit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/share/audit_tables.h"

namespace mossgate::termhost {

namespace {

// Identity memory and queue limits.
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxSecWaiting = 16384;
constexpr std::size_t kMaxLowWaiting = 4096;
constexpr std::size_t kMaxLowPerClient = 1024;

// The longest line a reader accepts; a longer one ends the reading of its file.
constexpr std::size_t kAuditLineMax = 1u << 20;
// The largest generation a reader reads (the writer keeps each near 512 KiB).
constexpr std::size_t kAuditReadMax = 64u << 20;

std::string notRegular(const std::string& path) { return path + ": not a regular file"; }

// A value as a row keeps it: invalid UTF-8 as U+FFFD, then cut to kAuditValueMax bytes
// without splitting a character, so the row always encodes and never holds half of one.
std::string rowValue(std::string_view v) {
  if (base::validUTF8(v)) return std::string(base::cutAtChar(v, kAuditValueMax));
  const std::string clean = base::replaceInvalidUTF8(v);
  return std::string(base::cutAtChar(clean, kAuditValueMax));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string* find(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::expected<void, std::string> readRows(const std::string& path, std::vector<std::string>& rows) {
  auto text = base::readRegularBounded(path, kAuditReadMax);
  if (!text) {
    switch (text.error()) {
      case ENOENT: return {};
      case ELOOP:
      case EINVAL: return std::unexpected(notRegular(path));
      default: return std::unexpected(path + ": " + std::strerror(text.error()));
    }
  }
  std::string_view t = *text;
  while (!t.empty()) {
    const auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    if (line.size() > kAuditLineMax) break;
    line = trimBlanks(line);
    if (line.empty() || !base::parseJSON(line)) continue;
    rows.emplace_back(line);
  }
  return {};
}

}  // namespace

AuditParsed ParseAuditLine(std::string_view line) {
  AuditParsed out;
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    const auto eq = rest.find('=');
    const auto blank = rest.find(' ');
    // A token that is no key=value pair is skipped up to its blank.
    if (eq == std::string_view::npos || eq == 0 || blank < eq) {
      if (blank == std::string_view::npos) break;
      rest = rest.substr(blank + 1);
      continue;
    }
    std::string key(rest.substr(0, eq));
    const std::string_view v = rest.substr(eq + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      auto q = base::unquotePrefix(v);
      if (!q) break;  // a broken quoted value: nothing after it can be trusted
      value = std::move(q->text);
      rest = v.substr(q->size);
    } else {
      const auto end = v.find(' ');
      value = std::string(v.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : v.substr(end);
    }
    // The first non-empty "event" names the line; an empty one leaves it open.
    if (key == "event" && out.event.empty()) {
      out.event = std::move(value);
      continue;
    }
    out.pairs.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> ReadSessionAudit(const std::string& dir, std::size_t n) {
  std::vector<std::string> rows;
  if (auto r = readRows(base::joinPath(dir, kSessionAuditPrev), rows); !r) return std::unexpected(r.error());
  if (auto r = readRows(base::joinPath(dir, kSessionAuditFile), rows); !r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (auto it = rows.rbegin(); it != rows.rend() && out.size() < n; ++it) out.push_back(std::move(*it));
  return out;
}

// ---- SessionAudit -------------------------------------------------------------------------

SessionAudit::SessionAudit(SessionAuditConfig cfg)
    : dir_(std::move(cfg.Dir)), now_(std::move(cfg.Now)), max_(cfg.Max), on_(std::move(cfg.On)) {}

SessionAudit::~SessionAudit() {
  std::thread t;
  {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return !writing_; });
    t = std::move(writer_);
  }
  if (t.joinable()) t.join();
}

void SessionAudit::SetOn(std::function<bool()> on) {
  std::lock_guard lk(mu_);
  on_ = std::move(on);
}

std::int64_t SessionAudit::nowMillis() const {
  return base::unixMillis(now_ ? now_() : base::SysTime(std::chrono::system_clock::now()));
}

void SessionAudit::Record(std::string_view line) {
  std::thread finished;  // a writer that ended, joined after mu is released
  try {
    AuditParsed p = ParseAuditLine(line);
    if (!auditKeptEvent(p.event)) return;
    // The kept pairs, a later one replacing the value of an earlier one with its key.
    Pairs row;
    for (auto& [k, v] : p.pairs) {
      if (!auditKeptKey(k)) continue;
      std::string val = rowValue(v);
      auto it = std::find_if(row.begin(), row.end(), [&](const auto& e) { return e.first == k; });
      if (it != row.end()) {
        it->second = std::move(val);
      } else {
        row.emplace_back(std::move(k), std::move(val));
      }
    }
    const std::string* c = find(row, "client");
    const std::string client = c ? *c : std::string();

    std::lock_guard lk(mu_);
    const bool on = on_ && on_();
    const std::int64_t t = nowMillis();
    if (!client.empty()) {
      if (p.event == "client_connect") {
        Pairs ident;
        for (std::string_view k : kAuditIdentityKeys)
          if (const std::string* v = find(row, k)) ident.emplace_back(std::string(k), *v);
        if (clients_.size() >= kMaxClients && !clients_.contains(client)) clients_.erase(clients_.begin());
        clients_[client] = std::move(ident);
      } else if (auto it = clients_.find(client); it != clients_.end()) {
        for (const auto& [k, v] : it->second)
          if (!find(row, k)) row.emplace_back(k, v);
        if (p.event == "client_disconnect") clients_.erase(it);
      }
    }
    if (!on) return;
    base::Json o = base::Json::object();
    o["t"] = t;
    o["ev"] = p.event;
    for (auto& [k, v] : row) o[k] = std::move(v);
    auditRow r;
    r.line = base::marshalJSON(o);
    r.line.push_back('\n');
    r.sec = !auditLowEvent(p.event);
    r.client = client;
    queueLocked(std::move(r), finished);
  } catch (...) {
    // Recording never fails visibly; the row is lost.
  }
  if (finished.joinable()) finished.join();
}

SessionAudit::LogFn SessionAudit::Tee(LogFn next) {
  return [self = shared_from_this(), next = std::move(next)](std::string_view line) {
    try {
      self->Record(line);
    } catch (...) {
      // A fault of the audit log never keeps the line from the daemon's log.
    }
    if (next) next(line);
  };
}

bool SessionAudit::dropOldestLowLocked(const std::string* client) {
  std::size_t idx;
  if (client) {
    auto it = perCli_.find(*client);
    if (it == perCli_.end() || it->second.empty()) return false;
    idx = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) perCli_.erase(it);
  } else {
    while (lowHead_ < low_.size() && queue_[low_[lowHead_]].dropped) ++lowHead_;
    if (lowHead_ == low_.size()) return false;
    idx = low_[lowHead_++];
    // The oldest live row of all is also the oldest live row of its client.
    auto it = perCli_.find(queue_[idx].client);
    if (it != perCli_.end() && !it->second.empty() && it->second.front() == idx) {
      it->second.pop_front();
      if (it->second.empty()) perCli_.erase(it);
    }
  }
  queue_[idx].dropped = true;
  --nLow_;
  ++dropped_;
  return true;
}

void SessionAudit::queueLocked(auditRow row, std::thread& finished) {
  if (row.sec) {
    if (nSec_ >= kMaxSecWaiting) {
      ++dropSec_;
      return;
    }
    ++nSec_;
  } else {
    // Per client first (of any client for rows without one), then across all clients.
    auto pc = perCli_.find(row.client);
    if (pc != perCli_.end() && pc->second.size() >= kMaxLowPerClient &&
        !dropOldestLowLocked(row.client.empty() ? nullptr : &row.client)) {
      ++dropped_;
      return;
    }
    if (nLow_ >= kMaxLowWaiting && !dropOldestLowLocked(nullptr)) {
      ++dropped_;
      return;
    }
    ++nLow_;
    perCli_[row.client].push_back(queue_.size());
    low_.push_back(queue_.size());
  }
  queue_.push_back(std::move(row));
  if (!writing_) {
    finished = std::move(writer_);
    writing_ = true;
    try {
      writer_ = std::thread([this] { writerLoop(); });
    } catch (...) {
      writing_ = false;  // the rows wait for the next start
    }
  }
}

void SessionAudit::writerLoop() {
  for (;;) {
    std::vector<auditRow> batch;
    std::int64_t dropped = 0, dropSec = 0;
    {
      std::lock_guard lk(mu_);
      batch.swap(queue_);
      low_.clear();
      lowHead_ = 0;
      nLow_ = 0;
      nSec_ = 0;
      perCli_.clear();
      dropped = std::exchange(dropped_, 0);
      dropSec = std::exchange(dropSec_, 0);
      if (batch.empty() && dropped == 0 && dropSec == 0) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
    }
    std::lock_guard fl(fileMu_);
    try {
      for (const auditRow& r : batch)
        if (!r.dropped) (void)append(r.line);  // a failed row is lost; the next one tries again
      if (dropped + dropSec > 0) {
        base::Json o = base::Json::object();
        o["t"] = nowMillis();
        o["ev"] = "audit_dropped";
        o["count"] = dropped + dropSec;
        if (dropSec > 0) o["sec"] = dropSec;
        (void)append(base::marshalJSON(o) + "\n");
      }
    } catch (...) {
      // The rest of this batch is abandoned.
    }
  }
}

std::expected<void, std::string> SessionAudit::append(std::string_view line) {
  if (auto r = base::EnsureDir(dir_); !r) return r;
  const std::string path = base::joinPath(dir_, kSessionAuditFile);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(path));
    if (st.st_size + static_cast<std::int64_t>(line.size()) > max_ &&
        ::rename(path.c_str(), (path + ".1").c_str()) != 0)
      return std::unexpected(base::fileErrorText("rename", path, errno));
  } else if (errno != ENOENT) {
    return std::unexpected(base::fileErrorText("lstat", path, errno));
  }
  // Opened without following a link and without waiting on a pipe, then checked on the
  // descriptor, so a file swapped in after the check is never written.
  base::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(notRegular(path));
    return std::unexpected(base::fileErrorText("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::fileErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(path));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(base::fileErrorText("chmod", path, errno));
  while (!line.empty()) {
    const ssize_t w = ::write(fd.get(), line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::fileErrorText("write", path, errno));
    }
    line.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

bool SessionAudit::FlushTimeout(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(mu_);
  return idle_.wait_until(lk, deadline, [this] { return !writing_ && queue_.empty(); });
}

std::expected<std::vector<std::string>, std::string> SessionAudit::Tail(std::size_t n) {
  (void)Flush();
  std::lock_guard fl(fileMu_);
  return ReadSessionAudit(dir_, n);
}

std::size_t SessionAudit::queuedForTesting() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace mossgate::termhost
