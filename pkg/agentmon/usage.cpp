#include "pkg/agentmon/usage.h"

#include <date/date.h>
#include <date/tz.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "pkg/agentmon/prices.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/utf8.h"

namespace mossgate::agentmon {
namespace {

using base::Json;
using base::ObjectReader;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t nonNeg(std::int64_t v) { return v < 0 ? 0 : v; }
// a + b for counts that are never negative, held at the largest int64 instead of wrapping.
std::int64_t satAdd(std::int64_t a, std::int64_t b) { return a > kInt64Max - b ? kInt64Max : a + b; }

std::int64_t modNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Appends a member to an object without looking for an existing one (the keys come from
// a std::map, so they are unique): ordered_json's own insertion searches linearly.
void appendMember(Json& obj, const std::string& key, Json value) {
  obj.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(key, std::move(value));
}

// The members of a nested object, read with r; absent or null leaves them unread. A
// member that is present but not an object fails the whole decoding.
const Json* nested(ObjectReader& r, std::string_view key, bool& ok) {
  const Json* v = r.raw(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    ok = false;
    return nullptr;
  }
  return v;
}

Json fileJSON(const FileState& f) {
  Json o = Json::object();
  o["off"] = f.Off;
  o["size"] = f.Size;
  o["mod"] = f.Mod;
  base::putTrue(o, "done", f.Done);
  base::putNonEmpty(o, "model", f.Model);
  base::putNonEmpty(o, "project", f.Project);
  base::putTrue(o, "records", f.Records);
  base::putNonZero(o, "tin", f.TotIn);
  base::putNonZero(o, "tcach", f.TotCach);
  base::putNonZero(o, "tout", f.TotOut);
  base::putTrue(o, "skip", f.Skip);
  return o;
}

Json bucketJSON(const Bucket& b) {
  Json o = Json::object();
  o["day"] = b.Day;
  o["agent"] = b.Agent;
  o["project"] = b.Project;
  o["model"] = b.Model;
  o["in"] = b.In;
  o["out"] = b.Out;
  o["cache_read"] = b.CacheRd;
  o["cache_write_5m"] = b.CacheW5;
  o["cache_write_1h"] = b.CacheW1;
  base::putTrue(o, "long", b.Long);
  base::putTrue(o, "fast", b.Fast);
  base::putNonZero(o, "calls", b.Calls);
  return o;
}

bool readFileState(const Json& j, FileState& f) {
  if (j.is_null()) return true;
  ObjectReader r(j);
  r.get("off", f.Off).get("size", f.Size).get("mod", f.Mod).get("done", f.Done).get("model", f.Model);
  r.get("project", f.Project).get("records", f.Records).get("tin", f.TotIn).get("tcach", f.TotCach);
  r.get("tout", f.TotOut).get("skip", f.Skip);
  return r.ok();
}

bool readBucket(const Json& j, Bucket& b) {
  if (j.is_null()) return true;
  ObjectReader r(j);
  r.get("day", b.Day).get("agent", b.Agent).get("project", b.Project).get("model", b.Model);
  r.get("in", b.In).get("out", b.Out).get("cache_read", b.CacheRd).get("cache_write_5m", b.CacheW5);
  r.get("cache_write_1h", b.CacheW1).get("long", b.Long).get("fast", b.Fast).get("calls", b.Calls);
  return r.ok();
}

// Decodes one table member of the state: absent or null is an empty table; each value
// goes through read.
template <typename T, typename F>
bool readTable(ObjectReader& r, std::string_view key, std::map<std::string, T>& out, F read) {
  const Json* t = r.raw(key);
  if (!t || t->is_null()) return true;
  if (!t->is_object()) return false;
  for (const auto& [k, v] : t->items()) {
    T value{};
    if (!read(v, value)) return false;
    out[k] = std::move(value);
  }
  return true;
}

std::optional<State> decodeState(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  ObjectReader r(*j);
  State st;
  r.get("v", st.V).get("gemini", st.Gemini);
  if (!r.ok() || st.V != 1) return std::nullopt;
  const bool ok = readTable(r, "files", st.Files, readFileState) &&
                  readTable(r, "seen", st.Seen,
                            [](const Json& v, std::string& d) {
                              if (v.is_null()) return true;
                              if (!v.is_string()) return false;
                              d = v.get<std::string>();
                              return true;
                            }) &&
                  readTable(r, "buckets", st.Buckets, readBucket);
  if (!ok) return std::nullopt;
  return st;
}

// The text cut to at most n bytes of whole characters.
std::string cutText(std::string_view s, std::size_t n) { return std::string(base::cutAtChar(s, n)); }

// The day texts before cutoff sort before it.
std::string dayMinus(const std::string& day, int days) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(day.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return day;
  return DayText(date::local_days{date::year{y} / date::month{m} / date::day{d}} - date::days{days});
}

bool containsQuoted(std::string_view text, std::string_view quotedWord) {
  return text.find(quotedWord) != std::string_view::npos;
}

// ---- The walk of a log folder

struct walkEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0, mod = 0;
};

// Lists the entries of one directory, opened without following a link: folders and
// regular files, never links. nullopt when the directory cannot be read.
std::optional<std::vector<walkEntry>> readDirEntries(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<walkEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_DIR && e->d_type != DT_REG) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back({std::string(name), true, 0, 0});
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({std::string(name), false, static_cast<std::int64_t>(st.st_size), modNanos(st)});
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const walkEntry& a, const walkEntry& b) { return a.name < b.name; });
  return out;
}

// Walks dir in name order, taking the regular files that match, until out holds
// kMaxListed files. Only one directory is open at a time.
void walkLogs(const std::string& dir, std::string_view agent, bool (*match)(std::string_view),
              std::vector<logFile>& out) {
  auto entries = readDirEntries(dir);
  if (!entries) return;
  for (const walkEntry& e : *entries) {
    if (out.size() >= kMaxListed) return;
    const std::string path = dir + "/" + e.name;
    if (e.dir) {
      walkLogs(path, agent, match, out);
    } else if (match(e.name)) {
      out.push_back({path, std::string(agent), e.size, e.mod});
    }
  }
}

bool claudeName(std::string_view n) { return n.ends_with(".jsonl"); }
bool codexName(std::string_view n) { return n.starts_with("rollout-") && n.ends_with(".jsonl"); }

// The file at path when it is a regular file and not a link.
std::optional<struct stat> regularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::string geminiLogPath(const std::string& home) { return home + "/.gemini/mossgate-usage.log"; }

// Splits input i (of which c were cached) into uncached input and cache reads; cached
// counts above the input count as the whole input read from the cache.
void splitCached(std::int64_t i, std::int64_t c, Tokens& t) {
  if (c <= i) {
    t.In = i - c;
    t.CacheRd = c;
  } else {
    t.In = 0;
    t.CacheRd = i;
  }
}

// The input, cached and output counts of a Codex usage object.
struct codexUsage {
  std::int64_t in = 0, cached = 0, out = 0;
};
bool readCodexUsage(const Json& j, codexUsage& u) {
  ObjectReader r(j);
  r.get("input_tokens", u.in).get("cached_input_tokens", u.cached).get("output_tokens", u.out);
  u.in = nonNeg(u.in);
  u.cached = nonNeg(u.cached);
  u.out = nonNeg(u.out);
  return r.ok();
}

}  // namespace

// ---- The state file

base::Json toJSON(const State& st) {
  Json o = Json::object();
  o["v"] = st.V;
  Json files = Json::object();
  for (const auto& [path, f] : st.Files) appendMember(files, path, fileJSON(f));
  o["files"] = std::move(files);
  Json seen = Json::object();
  for (const auto& [key, day] : st.Seen) appendMember(seen, key, day);
  o["seen"] = std::move(seen);
  Json buckets = Json::object();
  for (const auto& [key, b] : st.Buckets) appendMember(buckets, key, bucketJSON(b));
  o["buckets"] = std::move(buckets);
  base::putTrue(o, "gemini", st.Gemini);
  return o;
}

State LoadState(const std::string& path) {
  auto text = base::readFileErrno(path);
  if (!text) return State{};
  auto st = decodeState(*text);
  return st ? std::move(*st) : State{};
}

std::expected<void, std::string> Save(const State& st, const std::string& path) {
  return base::writeFileAtomic(path, base::marshalJSON(toJSON(st)), 0600);
}

// ---- Keys and names

std::string projectName(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  const std::size_t cut = dir.find_last_of("/\\");
  if (cut != std::string_view::npos) dir.remove_prefix(cut + 1);
  return cutText(dir, 64);
}

std::uint64_t fnv1a64(std::string_view data, std::uint64_t h) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string base36(std::uint64_t v) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  std::size_t n = sizeof buf;
  do {
    buf[--n] = kDigits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(buf + n, sizeof buf - n);
}

std::string dedupeKey(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = fnv1a64("");
  for (std::string_view p : parts) h = fnv1a64(std::string_view("\0", 1), fnv1a64(p, h));
  return base36(h);
}

std::string bucketKey(std::string_view day, std::string_view agent, std::string_view project,
                      std::string_view model, bool isLong, bool fast) {
  std::string k;
  k.reserve(day.size() + agent.size() + project.size() + model.size() + 6);
  k.append(day).append("|").append(agent).append("|").append(project).append("|").append(model).append("|");
  if (isLong) k += 'L';
  if (fast) k += 'F';
  return k;
}

// ---- Reading

lineReader::lineReader(int fd) : fd_(fd), buf_(kReadBuffer) {}

lineReader::Result lineReader::next(std::string_view& line, std::int64_t& length) {
  acc_.clear();
  std::int64_t len = 0;
  bool over = false;
  for (;;) {
    if (pos_ == end_) {
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return Result::End;  // the unfinished line waits for a later read
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buf_.data() + pos_;
    const std::size_t avail = end_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : avail;
    len += static_cast<std::int64_t>(take);
    pos_ += take;
    if (!over && len > static_cast<std::int64_t>(kMaxLine)) {
      over = true;
      acc_.clear();
    }
    if (!over) {
      if (nl && acc_.empty()) {
        line = std::string_view(start, take);  // the whole line lies in the buffer
      } else {
        acc_.append(start, take);
        line = acc_;
      }
    }
    if (nl) {
      length = len;
      if (over) {
        line = {};
        return Result::Skipped;
      }
      return Result::Line;
    }
  }
}

base::SysTime Scanner::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<std::string> Scanner::day(std::string_view timestamp) const {
  auto t = base::parseRFC3339(timestamp);
  if (!t) return std::nullopt;
  return DayOf(*t, Loc);
}

std::vector<logFile> listLogs(const std::string& home) {
  std::vector<logFile> out;
  walkLogs(home + "/.claude/projects", "claude", claudeName, out);
  walkLogs(home + "/.codex/sessions", "codex", codexName, out);
  return out;
}

std::int64_t Scanner::Pass() {
  if (!State) return 0;
  agentmon::State& st = *State;
  perDay.reset();
  std::vector<logFile> files = listLogs(Home);
  const std::string gemini = geminiLogPath(Home);
  const auto gst = regularFile(gemini);
  st.Gemini = gst.has_value();
  if (gst) files.push_back({gemini, "gemini", static_cast<std::int64_t>(gst->st_size), modNanos(*gst)});
  std::stable_sort(files.begin(), files.end(), [](const logFile& a, const logFile& b) { return a.mod < b.mod; });

  const std::int64_t budget = MaxBytes > 0 ? MaxBytes : kDefaultPassBytes;
  std::int64_t consumed = 0;
  for (const logFile& f : files) {
    if (consumed >= budget) break;
    auto it = st.Files.find(f.path);
    const bool needs = it == st.Files.end() || it->second.Size != f.size || it->second.Mod != f.mod ||
                       !it->second.Done;
    if (!needs) continue;
    if (it == st.Files.end()) {
      it = st.Files.emplace(f.path, FileState{}).first;
    } else if (f.size < it->second.Off) {
      it->second = FileState{};  // truncated or replaced: read again from the start
    }
    consumed += readFile(f.path, f.agent, f.size, f.mod, it->second, budget - consumed);
    if (f.agent == "gemini") geminiRotate(f.path, it->second);
  }

  if (files.size() < st.Files.size()) {
    std::map<std::string, bool> listed;
    for (const logFile& f : files) listed[f.path] = true;
    std::erase_if(st.Files, [&](const auto& e) { return !listed.contains(e.first); });
  }
  prune();
  return consumed;
}

std::int64_t Scanner::readFile(const std::string& path, std::string_view agent, std::int64_t size,
                               std::int64_t mod, FileState& fs, std::int64_t budget) {
  fs.Size = size;
  fs.Mod = mod;
  fs.Done = false;
  // Not through a link, and never waiting on a pipe that replaced the file.
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::lseek(fd.get(), fs.Off, SEEK_SET) != fs.Off) {
    fs.Done = true;
    return 0;
  }
  lineReader r(fd.get());
  if (agent == "gemini") return readRecords(r, fs, budget);
  std::int64_t consumed = 0;
  while (consumed < budget) {
    std::string_view text;
    std::int64_t len = 0;
    const auto res = r.next(text, len);
    if (res == lineReader::Result::End) {
      fs.Done = true;
      break;
    }
    if (res == lineReader::Result::Line) line(agent, fs, text);
    fs.Off += len;
    consumed += len;
  }
  return consumed;
}

std::int64_t Scanner::readRecords(lineReader& r, FileState& fs, std::int64_t budget) {
  std::int64_t consumed = 0;
  auto consume = [&](std::int64_t n) {
    fs.Off += n;
    consumed += n;
  };
  bool inRecord = fs.Skip, skipping = fs.Skip;
  std::string record;          // the text of the record being collected
  std::int64_t recordLen = 0;  // its bytes, not yet consumed
  auto endRecord = [&] {
    consume(recordLen);
    recordLen = 0;
    record.clear();
    inRecord = skipping = fs.Skip = false;
  };
  for (;;) {
    // A record being collected is finished first: it holds at most kMaxLine bytes.
    if (consumed >= budget && !(inRecord && !skipping)) break;
    std::string_view text;
    std::int64_t len = 0;
    const auto res = r.next(text, len);
    if (res == lineReader::Result::End) {
      fs.Done = true;  // an unfinished record is read again from its first line
      break;
    }
    const bool overLine = res == lineReader::Result::Skipped;
    std::string_view bare = text;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.ends_with('\r')) bare.remove_suffix(1);

    if (inRecord && bare == "{") {
      endRecord();  // the record collected so far is abandoned
    }
    if (!inRecord) {
      // A line too long to hold is consumed like any line that starts no record: as a
      // one-line record it could only be skipped.
      if (overLine || !bare.starts_with("{")) {
        consume(len);
        continue;
      }
      inRecord = true;
      recordLen = len;
      if (bare != "{" && bare.ends_with("}") && base::parseJSON(bare)) {
        geminiRecord(bare);  // a complete one-line record
        endRecord();
        continue;
      }
      record.assign(bare).push_back('\n');
      continue;
    }
    if (skipping) {
      consume(len);
      if (bare == "}") endRecord();
      continue;
    }
    if (overLine || recordLen + len > static_cast<std::int64_t>(kMaxLine)) {
      // Too large: dropped, and skipped up to its closing line, also across passes.
      consume(recordLen + len);
      recordLen = 0;
      record.clear();
      skipping = fs.Skip = true;
      if (bare == "}") endRecord();
      continue;
    }
    record.append(bare).push_back('\n');
    recordLen += len;
    if (bare == "}") {
      geminiRecord(record);
      endRecord();
    }
  }
  return consumed;
}

void Scanner::line(std::string_view agent, FileState& fs, std::string_view text) {
  if (agent == "claude") {
    claudeLine(text);
  } else if (agent == "codex") {
    codexLine(fs, text);
  }
}

void Scanner::claudeLine(std::string_view text) {
  if (!containsQuoted(text, "\"usage\"") || !containsQuoted(text, "\"assistant\"")) return;
  auto j = base::parseJSON(text);
  if (!j) return;
  ObjectReader r(*j);
  std::string type, timestamp, cwd, requestId, id, model, speed;
  std::int64_t in = 0, out = 0, cacheRd = 0, cacheCreate = 0, w5 = 0, w1 = 0;
  r.get("type", type).get("timestamp", timestamp).get("cwd", cwd).get("requestId", requestId);
  bool ok = r.ok(), hasUsage = false, hasCreation = false;
  if (const Json* msg = nested(r, "message", ok)) {
    ObjectReader m(*msg);
    m.get("id", id).get("model", model);
    ok = ok && m.ok();
    if (const Json* usage = nested(m, "usage", ok)) {
      hasUsage = true;
      ObjectReader u(*usage);
      u.get("input_tokens", in).get("output_tokens", out).get("cache_read_input_tokens", cacheRd);
      u.get("cache_creation_input_tokens", cacheCreate).get("speed", speed);
      ok = ok && u.ok();
      if (const Json* cc = nested(u, "cache_creation", ok)) {
        hasCreation = true;
        ObjectReader c(*cc);
        c.get("ephemeral_5m_input_tokens", w5).get("ephemeral_1h_input_tokens", w1);
        ok = ok && c.ok();
      }
    }
  }
  if (!ok || type != "assistant" || !hasUsage || model == "<synthetic>") return;
  const auto d = day(timestamp);
  if (!d) return;
  if (!id.empty()) {
    // The same answer is written again by resumed and forked sessions.
    auto [it, fresh] = State->Seen.try_emplace(dedupeKey({"c", id, requestId}), *d);
    if (!fresh) return;
  }
  Tokens t;
  t.In = nonNeg(in);
  t.Out = nonNeg(out);
  t.CacheRd = nonNeg(cacheRd);
  w5 = nonNeg(w5);
  w1 = nonNeg(w1);
  if (hasCreation && satAdd(w5, w1) > 0) {
    t.CacheW5 = w5;
    t.CacheW1 = w1;
  } else {
    t.CacheW5 = nonNeg(cacheCreate);
  }
  t.Fast = speed == "fast";
  add(*d, "claude", projectName(cwd), model, t);
}

void Scanner::codexLine(FileState& fs, std::string_view text) {
  if (!containsQuoted(text, "\"session_meta\"") && !containsQuoted(text, "\"turn_context\"") &&
      !containsQuoted(text, "\"token_usage_record\"") && !containsQuoted(text, "\"token_count\""))
    return;
  auto j = base::parseJSON(text);
  if (!j) return;
  ObjectReader r(*j);
  std::string timestamp, type, ptype, cwd, model, responseId;
  r.get("timestamp", timestamp).get("type", type);
  bool ok = r.ok();
  std::optional<codexUsage> usage, totals;
  if (const Json* p = nested(r, "payload", ok)) {
    ObjectReader pr(*p);
    pr.get("type", ptype).get("cwd", cwd).get("model", model).get("response_id", responseId);
    ok = ok && pr.ok();
    if (const Json* u = nested(pr, "usage", ok)) ok = ok && readCodexUsage(*u, usage.emplace());
    if (const Json* info = nested(pr, "info", ok)) {
      ObjectReader ir(*info);
      if (const Json* tt = nested(ir, "total_token_usage", ok)) ok = ok && readCodexUsage(*tt, totals.emplace());
    }
  }
  if (!ok) return;

  if (type == "session_meta" || type == "turn_context") {
    if (!cwd.empty()) fs.Project = projectName(cwd);
    if (!model.empty()) fs.Model = model;
    return;
  }
  codexUsage use;
  std::string d;
  if (type == "token_usage_record" && usage) {
    fs.Records = true;
    auto dd = day(timestamp);
    if (!dd) return;
    d = std::move(*dd);
    if (!responseId.empty()) {
      auto [it, fresh] = State->Seen.try_emplace(dedupeKey({"x", responseId}), d);
      if (!fresh) return;
    }
    use = *usage;
  } else if (type == "event_msg" && ptype == "token_count") {
    if (fs.Records || !totals) return;
    auto dd = day(timestamp);
    if (!dd) return;
    d = std::move(*dd);
    // Running totals of one run of the agent; any total going down starts a new run.
    const codexUsage& n = *totals;
    if (n.in >= fs.TotIn && n.cached >= fs.TotCach && n.out >= fs.TotOut) {
      use = {n.in - fs.TotIn, n.cached - fs.TotCach, n.out - fs.TotOut};
    } else {
      use = n;
    }
    fs.TotIn = n.in;
    fs.TotCach = n.cached;
    fs.TotOut = n.out;
  } else {
    return;
  }
  Tokens t;
  splitCached(use.in, use.cached, t);
  t.Out = use.out;
  add(d, "codex", fs.Project, fs.Model, t);
}

void Scanner::geminiRecord(std::string_view text) {
  constexpr std::string_view kEvent = "gemini_cli.api_response";
  if (!containsQuoted(text, "\"gemini_cli.api_response\"")) return;
  auto j = base::parseJSON(text);
  if (!j) return;
  ObjectReader r(*j);
  bool ok = r.ok();
  std::vector<std::int64_t> hrTime;
  if (const Json* hr = r.raw("hrTime"); hr && !hr->is_null()) {
    if (!hr->is_array()) return;
    for (const Json& v : *hr) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(kInt64Max)) return;
      if (!v.is_number_integer()) return;
      hrTime.push_back(v.get<std::int64_t>());
    }
  }
  std::string name, timestamp, model, promptId, sessionId;
  std::int64_t in = 0, out = 0, cached = 0, thoughts = 0, tool = 0;
  if (const Json* a = nested(r, "attributes", ok)) {
    ObjectReader ar(*a);
    ar.get("event.name", name).get("event.timestamp", timestamp).get("model", model).get("prompt_id", promptId);
    ar.get("session.id", sessionId).get("input_token_count", in).get("output_token_count", out);
    ar.get("cached_content_token_count", cached).get("thoughts_token_count", thoughts);
    ar.get("tool_token_count", tool);
    ok = ok && ar.ok();
  }
  if (!ok || name != kEvent) return;
  auto d = day(timestamp);
  if (!d) {
    // The record's own clock: seconds and nanoseconds since the epoch.
    if (hrTime.size() != 2 || hrTime[0] <= 0) return;
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
    if (hrTime[0] >= kMaxSeconds || hrTime[1] <= -1000000000 || hrTime[1] >= 1000000000) return;
    const base::SysTime t{std::chrono::nanoseconds(hrTime[0] * 1000000000 + hrTime[1])};
    d = DayOf(t, Loc);
  }
  std::string hr = "[";
  for (std::size_t i = 0; i < hrTime.size(); ++i) {
    if (i) hr += ' ';
    hr += std::to_string(hrTime[i]);
  }
  hr += ']';
  auto [it, fresh] = State->Seen.try_emplace(dedupeKey({"g", sessionId, promptId, timestamp, hr, model}), *d);
  if (!fresh) return;
  Tokens t;
  splitCached(nonNeg(in), nonNeg(cached), t);
  t.In = satAdd(t.In, nonNeg(tool));
  t.Out = satAdd(nonNeg(out), nonNeg(thoughts));
  add(*d, "gemini", "", model, t);
}

void Scanner::add(const std::string& day, std::string_view agent, std::string_view project,
                  std::string_view model, Tokens t) {
  if (t.In == 0 && t.Out == 0 && t.CacheRd == 0 && t.CacheW5 == 0 && t.CacheW1 == 0) return;
  const std::int64_t prompt = satAdd(satAdd(t.In, t.CacheRd), satAdd(t.CacheW5, t.CacheW1));
  const bool isLong = prompt > kLongPrompt;
  std::string proj(project);
  std::string mod = cutText(NormModel(model), 64);
  auto& buckets = State->Buckets;
  std::string key = bucketKey(day, agent, proj, mod, isLong, t.Fast);
  auto it = buckets.find(key);
  if (it == buckets.end()) {
    if (!perDay) {
      perDay.emplace();
      for (const auto& [k, b] : buckets) ++(*perDay)[b.Day];
    }
    int& n = (*perDay)[day];
    if (n >= kDayProjectCap) {
      proj = "other";
      if (n >= kDayModelCap) mod = "other";
      key = bucketKey(day, agent, proj, mod, isLong, t.Fast);
      it = buckets.find(key);
    }
    if (it == buckets.end()) {
      Bucket b;
      b.Day = day;
      b.Agent = std::string(agent);
      b.Project = proj;
      b.Model = mod;
      b.Long = isLong;
      b.Fast = t.Fast;
      it = buckets.emplace(std::move(key), std::move(b)).first;
      ++n;
    }
  }
  Bucket& b = it->second;
  b.In = satAdd(b.In, t.In);
  b.Out = satAdd(b.Out, t.Out);
  b.CacheRd = satAdd(b.CacheRd, t.CacheRd);
  b.CacheW5 = satAdd(b.CacheW5, t.CacheW5);
  b.CacheW1 = satAdd(b.CacheW1, t.CacheW1);
  b.Calls = satAdd(b.Calls, 1);
}

void Scanner::prune() {
  const std::string cutoff = dayMinus(DayOf(now(), Loc), kKeepDays);
  std::erase_if(State->Seen, [&](const auto& e) { return e.second < cutoff; });
  std::erase_if(State->Buckets, [&](const auto& e) { return e.second.Day < cutoff; });
  perDay.reset();
}

void geminiRotate(const std::string& path, FileState& fs) {
  if (fs.Off < kGeminiRotateAt || !fs.Done || fs.Skip || fs.Off != fs.Size) return;
  // One descriptor, opened without following a link, is checked and truncated, so the
  // file checked is the file cut.
  base::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat open {}, named {};
  if (::fstat(fd.get(), &open) != 0 || !S_ISREG(open.st_mode) || ::lstat(path.c_str(), &named) != 0 ||
      !S_ISREG(named.st_mode) || open.st_dev != named.st_dev || open.st_ino != named.st_ino ||
      open.st_size != fs.Off)
    return;
  if (::ftruncate(fd.get(), 0) != 0) return;
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return;
  fs.Off = 0;
  fs.Done = false;
  fs.Size = static_cast<std::int64_t>(after.st_size);
  fs.Mod = modNanos(after);
}

}  // namespace mossgate::agentmon
