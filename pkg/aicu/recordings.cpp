#include "pkg/aicu/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pkg/base/files.h"
#include "pkg/base/hex.h"

namespace mossgate::aicu {

namespace {

constexpr std::string_view kStepsFile = "steps.jsonl";

const re2::RE2& idPattern() {
  static const re2::RE2 re("^[0-9]{8}-[0-9]{6}-[0-9a-f]{8}$");
  return re;
}
const re2::RE2& filePattern() {
  static const re2::RE2 re(R"(^(steps\.jsonl|[0-9]{4}\.jpg)$)");
  return re;
}

std::string errText(std::string_view op, std::string_view path, int err) { return base::fileErrorText(op, path, err); }

// The names in a directory, read from a duplicate of its descriptor.
std::vector<std::string> entries(int dirfd) {
  std::vector<std::string> names;
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

base::OwnedFd openDirAt(int dirfd, const std::string& name) {
  return base::OwnedFd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Start time of a recording id in Unix milliseconds; nullopt when the time is no time.
std::optional<std::int64_t> parseStart(std::string_view id) {
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (id[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(4, 2))},
                           day{static_cast<unsigned>(num(6, 2))}};
  const int hh = num(9, 2), mm = num(11, 2), ss = num(13, 2);
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  const auto t = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::expected<void, int> writeAll(int fd, base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Removes the recording files and dot files of one folder, then the folder.
std::expected<void, std::string> removeRecording(int dirfd, const std::string& dirPath, const std::string& id) {
  base::OwnedFd folder = openDirAt(dirfd, id);
  if (!folder.valid()) return std::unexpected(std::string(kErrRecGone));
  for (const auto& n : entries(folder.get()))
    if (isRecordingFile(n) || n.front() == '.') ::unlinkat(folder.get(), n.c_str(), 0);
  if (::unlinkat(dirfd, id.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(errText("remove", base::joinPath(dirPath, id), errno));
  return {};
}

}  // namespace

bool isRecordingID(std::string_view name) { return re2::RE2::FullMatch(name, idPattern()); }
bool isRecordingFile(std::string_view name) { return re2::RE2::FullMatch(name, filePattern()); }

std::vector<NamedPattern> recordingPatterns() {
  return {{"recording id", &idPattern()}, {"recording file", &filePattern()}};
}

base::Json RecInfo::toJson() const {
  base::Json o = base::Json::object();
  o["id"] = ID;
  o["start"] = Start;
  o["size"] = Size;
  o["steps"] = Steps;
  o["files"] = Files;
  return o;
}

// ---------------------------------------------------------------------------------
// TaskRecorder

TaskRecorder::TaskRecorder(base::OwnedFd folder, std::string dir) : folder_(std::move(folder)), dir_(std::move(dir)) {}

void TaskRecorder::setCountersForTesting(std::int64_t size, int shots) {
  std::lock_guard lk(mu_);
  size_ = size;
  shots_ = shots;
}

std::expected<void, std::string> TaskRecorder::write(std::string_view name, base::ByteView data) {
  std::lock_guard lk(mu_);
  return writeLocked(name, data);
}

void TaskRecorder::appendLine(const base::Json& value) {
  std::lock_guard lk(mu_);
  appendLineLocked(value);
}

std::expected<void, std::string> TaskRecorder::writeLocked(std::string_view name, base::ByteView data) {
  if (full_ || size_ + static_cast<std::int64_t>(data.size()) > kRecordingLimit) {
    full_ = true;
    return std::unexpected(std::string(kErrRecFull));
  }
  const std::string n(name);
  base::OwnedFd fd(::openat(folder_.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errText("open", base::joinPath(dir_, n), errno));
  size_ += static_cast<std::int64_t>(data.size());
  auto w = writeAll(fd.get(), data);
  const int closed = ::close(fd.release());
  if (!w) return std::unexpected(errText("write", base::joinPath(dir_, n), w.error()));
  if (closed != 0) return std::unexpected(errText("close", base::joinPath(dir_, n), errno));
  return {};
}

void TaskRecorder::appendLineLocked(const base::Json& value) {
  base::MarshalOptions opts;
  opts.sortKeys = true;
  std::string line = base::marshalJSON(value, opts) + "\n";
  if (full_ || size_ + static_cast<std::int64_t>(line.size()) > kRecordingLimit) {
    full_ = true;
    return;
  }
  base::OwnedFd fd(
      ::openat(folder_.get(), kStepsFile.data(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  (void)writeAll(fd.get(), base::asBytes(line));
  size_ += static_cast<std::int64_t>(line.size());
}

void TaskRecorder::Step(const StepRec& rec) {
  std::lock_guard lk(mu_);
  base::Json shots = nullptr;
  for (const auto& jpeg : rec.Shots) {
    if (++shots_ > kMaxRecordingShots) break;
    char name[16];
    std::snprintf(name, sizeof name, "%04d.jpg", shots_);
    if (writeLocked(name, jpeg)) {
      if (shots.is_null()) shots = base::Json::array();
      shots.push_back(name);
    }
  }
  base::Json acts = nullptr;
  for (const auto& a : rec.Acts) {
    if (acts.is_null()) acts = base::Json::array();
    acts.push_back(a.toJson());
  }
  base::Json line = base::Json::object();
  line["acts"] = acts;
  line["n"] = rec.N;
  line["say"] = rec.Say;
  line["shots"] = shots;
  line["ts"] = rec.TS;
  appendLineLocked(line);
}

void TaskRecorder::End(std::string_view result, int steps) {
  std::lock_guard lk(mu_);
  base::Json line = base::Json::object();
  line["end"] = std::string(result);
  line["steps"] = steps;
  appendLineLocked(line);
}

// ---------------------------------------------------------------------------------
// Recordings

namespace {

// The recordings directory itself, opened without following a link.
base::OwnedFd openRecordingsDir(const std::string& dir) {
  return base::OwnedFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Time Recordings::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

std::expected<std::shared_ptr<TaskRecorder>, std::string> Recordings::New() const {
  // A link in the directory's place is refused before anything is created through it.
  struct stat st {};
  if (::lstat(Dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kErrRecDirRefused));
  if (auto made = base::EnsureDir(Dir); !made) return std::unexpected(made.error());
  base::OwnedFd dir = openRecordingsDir(Dir);
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string(kErrRecDirRefused));
  prune(dir.get());

  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(now()));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::uint8_t rnd[4];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    return std::unexpected(std::string("random source: ") + std::strerror(errno));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d-", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string id = stamp + base::LowerHex(base::ByteView(rnd, sizeof rnd));
  const std::string path = base::joinPath(Dir, id);
  if (::mkdirat(dir.get(), id.c_str(), 0700) != 0) return std::unexpected(errText("mkdir", path, errno));
  base::OwnedFd folder = openDirAt(dir.get(), id);
  if (!folder.valid()) return std::unexpected(errText("open", path, errno));
  return std::make_shared<TaskRecorder>(std::move(folder), path);
}

std::vector<RecInfo> Recordings::list(int dirfd) const {
  std::vector<RecInfo> out;
  for (const auto& id : entries(dirfd)) {
    if (!isRecordingID(id)) continue;
    base::OwnedFd folder = openDirAt(dirfd, id);
    if (!folder.valid()) continue;  // a link or no directory
    auto start = parseStart(id);
    if (!start) continue;
    RecInfo info{id, *start, 0, 0, 0};
    for (const auto& n : entries(folder.get())) {
      if (!isRecordingFile(n)) continue;
      struct stat st {};
      if (::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      info.Size += st.st_size;
      ++info.Files;
      if (n.ends_with(".jpg")) ++info.Steps;
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const RecInfo& a, const RecInfo& b) { return a.ID > b.ID; });
  return out;
}

void Recordings::prune(int dirfd) const {
  const std::int64_t cutoff = unixMilli(now()) - kRecordingMaxAgeMs;
  std::int64_t total = 0;
  for (const auto& r : list(dirfd)) {
    total += r.Size;  // deleted recordings still count
    if (r.Start < cutoff || total > kRecordingsLimit) (void)removeRecording(dirfd, Dir, r.ID);
  }
}

void Recordings::Prune() const {
  base::OwnedFd dir = openRecordingsDir(Dir);
  if (dir.valid()) prune(dir.get());
}

std::vector<RecInfo> Recordings::List() const {
  base::OwnedFd dir = openRecordingsDir(Dir);
  if (!dir.valid()) return {};
  prune(dir.get());
  return list(dir.get());
}

std::expected<RecChunk, std::string> Recordings::Read(std::string_view id, std::string_view name,
                                                      std::int64_t offset) const {
  if (!isRecordingID(id) || !isRecordingFile(name) || offset < 0)
    return std::unexpected(std::string(kErrRecBadRequest));
  const std::string gone(kErrRecGone);
  base::OwnedFd dir = openRecordingsDir(Dir);
  if (!dir.valid()) return std::unexpected(gone);
  base::OwnedFd folder = openDirAt(dir.get(), std::string(id));
  if (!folder.valid()) return std::unexpected(gone);
  // O_NONBLOCK: a FIFO in a file's place must not hold the open; fstat refuses it below.
  base::OwnedFd fd(
      ::openat(folder.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(gone);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(std::string(kErrRecBadRequest));
  RecChunk out;
  out.Data.resize(kRecordingChunk);
  std::size_t got = 0;
  while (got < kRecordingChunk) {
    ssize_t n = ::read(fd.get(), out.Data.data() + got, kRecordingChunk - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errText("read", base::joinPath(base::joinPath(Dir, std::string(id)), std::string(name)), errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.Data.resize(got);
  out.End = offset + static_cast<std::int64_t>(got) >= st.st_size;
  return out;
}

std::expected<void, std::string> Recordings::Delete(std::string_view id) const {
  if (!isRecordingID(id)) return std::unexpected(std::string(kErrRecBadRequest));
  base::OwnedFd dir = openRecordingsDir(Dir);
  if (!dir.valid()) return std::unexpected(std::string(kErrRecGone));
  return removeRecording(dir.get(), Dir, std::string(id));
}

}  // namespace mossgate::aicu
