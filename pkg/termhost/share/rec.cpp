#include "pkg/termhost/share/rec.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "pkg/base/files.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/upload_store.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// Writes all of data to fd; false on an error.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// ---- Names, titles, folders --------------------------------------------------------

std::string recName(base::SysTime start, const std::uint8_t rnd[4]) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-%02x%02x%02x%02x.cast", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rnd[0], rnd[1], rnd[2], rnd[3]);
  return buf;
}

bool recNameOK(std::string_view n) {
  if (n.size() != 29) return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (!isDigit(n[i])) return false;
  if (n[8] != '-') return false;
  for (std::size_t i = 9; i < 15; ++i)
    if (!isDigit(n[i])) return false;
  if (n[15] != '-') return false;
  for (std::size_t i = 16; i < 24; ++i)
    if (!isLowerHex(n[i])) return false;
  return n.substr(24) == ".cast";
}

std::int64_t recNameStart(std::string_view n) {
  if (n.size() < 15 || n[8] != '-') return 0;
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (!isDigit(n[i])) return -1;
      v = v * 10 + (n[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return 0;
  const std::chrono::sys_days day = std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
                                    std::chrono::day(static_cast<unsigned>(d));
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

std::string recTitle(std::string_view name) {
  const std::string valid = base::toValidUTF8(name);
  return std::string(base::cutAtChar(valid, kRecTitleMax));
}

std::string recFolderPath(const std::string& home) {
  return base::joinPath(base::joinPath(home, std::string(kRecSubdir)), std::string(kRecDir));
}

std::string recFolder(const std::string& home) {
  if (home.empty() || home[0] != '/') return {};
  const std::string base = base::joinPath(home, std::string(kRecSubdir));
  if (!attnRealDir(base)) return {};
  const std::string dir = base::joinPath(base, std::string(kRecDir));
  if (!attnRealDir(dir)) return {};
  return dir;
}

std::string recEventLine(std::chrono::microseconds elapsed, std::string_view code, std::string_view text) {
  const std::int64_t us = std::max<std::int64_t>(0, elapsed.count());
  char head[48];
  const int n = std::snprintf(head, sizeof head, "[%lld.%06lld, \"", static_cast<long long>(us / 1000000),
                              static_cast<long long>(us % 1000000));
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + code.size() + text.size() + 16);
  line.append(head, static_cast<std::size_t>(n));
  line.append(code);
  line.append("\", ");
  base::appendJSONText(line, text);
  line.append("]\n");
  return line;
}

std::string recHeaderLine(std::uint16_t cols, std::uint16_t rows, std::int64_t unixSecs, std::string_view title) {
  base::Json h = base::Json::object();
  h["version"] = 2;
  h["width"] = cols;
  h["height"] = rows;
  h["timestamp"] = unixSecs;
  if (!title.empty()) h["title"] = std::string(title);
  h["env"] = base::Json::object({{"TERM", "xterm-256color"}});
  return base::marshalJSON(h) + "\n";
}

// ---- The recorder ------------------------------------------------------------------

Recorder::Recorder(Params p, std::shared_ptr<RecFlusher> flusher) : p_(std::move(p)), flusher_(std::move(flusher)) {
  if (p_.max <= 0) p_.max = kRecMaxDefault;
  if (!p_.now) p_.now = [] { return base::SysTime(std::chrono::system_clock::now()); };
}

Recorder::~Recorder() {
  std::lock_guard lk(mu_);
  if (f_.valid()) flushLocked();
}

Recorder::Open Recorder::open(const std::function<std::optional<std::string>()>& folderOf) {
  std::lock_guard lk(mu_);
  if (opened_) return Open::already;
  opened_ = true;
  const std::optional<std::string> where = folderOf();
  if (!where) {
    closed_ = true;
    return Open::quiet;
  }
  const std::string& folder = *where;
  if (folder.empty()) {
    closed_ = true;
    return Open::bad_path;
  }
  const std::string path = base::joinPath(folder, p_.name);
  if (base::dirOf(path) != folder || !recNameOK(p_.name)) {
    closed_ = true;
    return Open::quiet;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    closed_ = true;
    return Open::create;
  }
  f_.reset(fd);
  buf_.reserve(kRecBufSize);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(p_.start.time_since_epoch()).count();
  writeLineLocked(recHeaderLine(p_.cols, p_.rows, secs, p_.title));
  flushLocked();
  return Open::ok;
}

void Recorder::writeLineLocked(std::string_view line) {
  if (closed_ || cut_ || !f_.valid()) return;
  if (size_ + static_cast<std::int64_t>(line.size()) > p_.max) {
    const std::string marker = recEventLine(
        std::chrono::duration_cast<std::chrono::microseconds>(p_.now() - p_.start), "m", "size limit");
    buf_.append(marker);
    size_ += static_cast<std::int64_t>(marker.size());
    cut_ = true;
    flushLocked();
    return;
  }
  if (buf_.size() + line.size() > kRecBufSize) {
    flushLocked();
    if (cut_) return;
  }
  if (line.size() >= kRecBufSize) {
    if (!writeAll(f_.get(), line)) {
      cut_ = true;
      return;
    }
  } else {
    buf_.append(line);
  }
  size_ += static_cast<std::int64_t>(line.size());
  if (!flushPending_ && !buf_.empty() && flusher_) {
    flushPending_ = true;
    flusher_->schedule(shared_from_this());
  }
}

void Recorder::flushLocked() {
  if (buf_.empty() || !f_.valid()) return;
  if (!writeAll(f_.get(), buf_)) cut_ = true;  // the recording stops quietly
  buf_.clear();
}

void Recorder::eventLocked(std::string_view code, std::string_view text) {
  writeLineLocked(
      recEventLine(std::chrono::duration_cast<std::chrono::microseconds>(p_.now() - p_.start), code, text));
}

void Recorder::output(base::ByteView data) {
  std::lock_guard lk(mu_);
  if (closed_ || cut_ || !f_.valid()) return;
  carry_.append(reinterpret_cast<const char*>(data.data()), data.size());
  // Hold back an incomplete character at the end for the next read.
  std::size_t keep = 0;
  const std::size_t n = carry_.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(carry_[n - back]);
    if (b < 0x80) break;
    if (b <= 0xBF) continue;  // a continuation byte: look one further back
    std::size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) need = 2;
    else if (b >= 0xE0 && b <= 0xEF) need = 3;
    else if (b >= 0xF0 && b <= 0xF4) need = 4;
    if (need > back) keep = back;
    break;
  }
  std::string rest = carry_.substr(0, n - keep);
  carry_.erase(0, n - keep);
  if (rest.empty()) return;
  if (!base::validUTF8(rest)) rest = base::toValidUTF8(rest);
  eventLocked("o", rest);
}

void Recorder::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(mu_);
  eventLocked("r", std::to_string(cols) + "x" + std::to_string(rows));
}

void Recorder::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (!carry_.empty() && !cut_) {
    carry_.clear();
    std::string repl;
    base::appendRune(repl, base::kRuneError);
    eventLocked("o", repl);
  }
  flushLocked();
  f_.reset();
  closed_ = true;
}

void Recorder::flush() {
  std::lock_guard lk(mu_);
  flushLocked();
}

void Recorder::timedFlush() {
  std::lock_guard lk(mu_);
  flushPending_ = false;
  if (!closed_) flushLocked();
}

bool Recorder::cut() const {
  std::lock_guard lk(mu_);
  return cut_;
}

bool Recorder::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- The flush task ----------------------------------------------------------------

RecFlusher::~RecFlusher() { stop(); }

void RecFlusher::schedule(const std::shared_ptr<Recorder>& r) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  due_.emplace(std::chrono::steady_clock::now() + delay_, r);
  if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
  cv_.notify_all();
}

void RecFlusher::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  if (task_.joinable()) {
    task_.request_stop();
    cv_.notify_all();
    task_.join();
  }
}

void RecFlusher::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lk, st, [this] { return !due_.empty(); });
      continue;
    }
    const auto at = due_.begin()->first;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lk, st, at, [this, at] { return !due_.empty() && due_.begin()->first < at; });
      continue;
    }
    std::shared_ptr<Recorder> r = due_.begin()->second.lock();
    due_.erase(due_.begin());
    if (!r) continue;
    lk.unlock();
    r->timedFlush();
    r.reset();
    lk.lock();
  }
}

// ---- The feature's session hooks ---------------------------------------------------

// The recorder's place in the session record: when the record goes, the feature forgets
// the session (a session dropped before its output ended).
struct recPart {
  RecFeature* f = nullptr;
  const Session* s = nullptr;
  ~recPart() {
    if (f) f->forget(s);
  }
};

RecFeature::RecFeature(RecConfig cfg) : cfg_(std::move(cfg)) {}

RecFeature::~RecFeature() { flusher_->stop(); }

FeatureInfo RecFeature::info() const {
  FeatureInfo fi;
  fi.Name = "rec";
  return fi;
}

std::expected<std::string, std::string> RecFeature::home() const {
  if (cfg_.Home) return cfg_.Home();
  return std::unexpected(std::string("home folder unknown"));
}

base::SysTime RecFeature::now() const {
  return cfg_.Now ? cfg_.Now() : base::SysTime(std::chrono::system_clock::now());
}

bool RecFeature::recOnLocked(const Manager&) const { return cfg_.On && cfg_.On(); }

void RecFeature::sessionStartingLocked(Manager& m, Session& s, std::vector<std::string>&) {
  if (!recOnLocked(m)) return;
  const base::SysTime start = now();
  std::uint8_t rnd[4];
  const bool ok = cfg_.Random ? cfg_.Random(rnd) : RAND_bytes(rnd, sizeof rnd) == 1;
  if (!ok) return;
  Recorder::Params p;
  p.name = recName(start, rnd);
  if (!recNameOK(p.name) || live_.count(p.name)) return;
  p.start = start;
  p.now = [this] { return now(); };
  p.max = max();
  p.cols = s.cols;
  p.rows = s.rows;
  p.title = recTitle(s.name);
  auto r = std::make_shared<Recorder>(std::move(p), flusher_);
  live_[r->name()] = r;
  recPart& part = makePart(s);
  part.f = this;
  part.s = &s;
  {
    std::lock_guard lk(sessMu_);
    bySess_[&s] = r;
  }
  recSweepLocked(m, start, true);
}

std::shared_ptr<Recorder> RecFeature::recorderOf(const Session& s) {
  std::lock_guard lk(sessMu_);
  auto it = bySess_.find(&s);
  return it == bySess_.end() ? nullptr : it->second;
}

void RecFeature::forget(const Session* s) {
  std::shared_ptr<Recorder> r;
  {
    std::lock_guard lk(sessMu_);
    auto it = bySess_.find(s);
    if (it == bySess_.end()) return;
    r = std::move(it->second);
    bySess_.erase(it);
  }
}

void RecFeature::unregister(Manager& m, const std::shared_ptr<Recorder>& r) {
  std::lock_guard lk(m.mu());
  auto it = live_.find(r->name());
  if (it != live_.end() && it->second.lock() == r) live_.erase(it);
}

bool RecFeature::ensureOpen(Manager& m, const std::shared_ptr<Recorder>& r) {
  // The home and the folder are looked at once, at the first hook, under the recorder's
  // own mutex.
  const Recorder::Open o = r->open([this]() -> std::optional<std::string> {
    auto h = home();
    if (!h) return std::nullopt;
    return recFolder(*h);
  });
  switch (o) {
    case Recorder::Open::already:
      return !r->closed();
    case Recorder::Open::ok:
      m.audit(AuditLine("attn_rec").word("op", "begin").str());
      return true;
    case Recorder::Open::bad_path:
      m.audit(AuditLine("attn_rec").word("op", "begin").word("reason", "bad_path").str());
      break;
    case Recorder::Open::create:
      m.audit(AuditLine("attn_rec").word("op", "begin").word("reason", "create").str());
      break;
    case Recorder::Open::quiet:
      break;
  }
  unregister(m, r);
  return false;
}

void RecFeature::sessionOutput(Manager& m, Session& s, base::ByteView data) {
  auto r = recorderOf(s);
  if (!r || !ensureOpen(m, r)) return;
  r->output(data);
}

void RecFeature::sessionResized(Manager& m, Session& s, std::uint16_t cols, std::uint16_t rows) {
  auto r = recorderOf(s);
  if (!r || !ensureOpen(m, r)) return;
  r->resize(cols, rows);
}

void RecFeature::sessionOutputEnded(Manager& m, Session& s) {
  auto r = recorderOf(s);
  if (!r) return;
  if (ensureOpen(m, r)) {
    r->close();
    unregister(m, r);
  }
  forget(&s);
}

void RecFeature::flushAll(Manager& m) {
  std::vector<std::shared_ptr<Recorder>> all;
  {
    std::lock_guard lk(m.mu());
    for (const auto& [name, w] : live_)
      if (auto r = w.lock()) all.push_back(std::move(r));
  }
  for (const auto& r : all) r->flush();
}

std::set<std::string> RecFeature::liveLocked() const {
  std::set<std::string> names;
  for (const auto& [name, w] : live_)
    if (auto r = w.lock(); r && !r->closed()) names.insert(name);
  return names;
}

}  // namespace mossgate::termhost
