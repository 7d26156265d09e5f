#include "platform/proctable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mossgate::platform {
namespace {

// The whole content of a small /proc file, or nullopt.
std::optional<std::string> readSmallFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;  // no /proc file we read is anywhere near this
  }
  ::close(fd);
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Boot time in microseconds since the epoch, from the "btime" line of /proc/stat. Read
// once: the kernel recomputes btime from the wall clock, so re-reading it after a clock
// step would shift every start time and break the pid + start identity.
std::int64_t bootMicros() {
  static const std::int64_t value = [] {
    auto text = readSmallFile("/proc/stat");
    if (!text) return std::int64_t{0};
    std::string_view t = *text;
    std::size_t pos = 0;
    while (pos < t.size()) {
      std::size_t eol = t.find('\n', pos);
      if (eol == std::string_view::npos) eol = t.size();
      std::string_view line = t.substr(pos, eol - pos);
      if (line.starts_with("btime ")) {
        std::int64_t secs = 0;
        if (parseNumber(line.substr(6), secs)) return secs * 1'000'000;
      }
      pos = eol + 1;
    }
    return std::int64_t{0};
  }();
  return value;
}

// The value of the status line whose name (with its colon) is key, or an empty view.
std::string_view statusLine(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (line.starts_with(key)) return line.substr(key.size());
    pos = eol + 1;
  }
  return {};
}

std::optional<ProcInfo> readOne(int pid, ProcFields fields) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  auto info = parseProcStat(*text, bootMicros(), clockTicksPerSecond());
  if (!info) return std::nullopt;
  if (fields == ProcFields::WithUid || fields == ProcFields::WithUsage) {
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    auto status = readSmallFile(path);
    if (!status) return std::nullopt;
    info->uid = parseStatusUid(*status);
    if (fields == ProcFields::WithUsage) info->rss = parseStatusRSS(*status);
  }
  return info;
}

}  // namespace

long clockTicksPerSecond() {
  static const long value = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100L;
  }();
  return value;
}

std::optional<ProcInfo> parseProcStat(std::string_view text, std::int64_t bootMicrosValue,
                                      long ticks) {
  std::size_t open = text.find(" (");
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
    return std::nullopt;
  ProcInfo info;
  if (!parseNumber(text.substr(0, open), info.pid) || info.pid < 0) return std::nullopt;
  info.comm = std::string(text.substr(open + 2, close - open - 2));

  // Fields after the name, separated by single blanks: state is field 3 of the line,
  // utime and stime fields 14 and 15, start time field 22.
  std::string_view rest = text.substr(close + 1);
  std::string_view tokens[20];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < 20) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = pos;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
    tokens[count++] = rest.substr(pos, end - pos);
    pos = end;
  }
  if (count < 20 || tokens[0].size() != 1) return std::nullopt;
  info.state = tokens[0][0];
  std::uint64_t startTicks = 0, utime = 0, stime = 0;
  if (!parseNumber(tokens[1], info.ppid) || !parseNumber(tokens[2], info.pgid) ||
      !parseNumber(tokens[3], info.sid) || !parseNumber(tokens[4], info.ttyNr) ||
      !parseNumber(tokens[5], info.tpgid) || !parseNumber(tokens[11], utime) ||
      !parseNumber(tokens[12], stime) || !parseNumber(tokens[19], startTicks))
    return std::nullopt;
  info.cpuTicks = utime + stime;
  if (ticks <= 0) ticks = 100;
  const auto t = static_cast<std::uint64_t>(ticks);
  const std::uint64_t micros = startTicks / t * 1'000'000 + startTicks % t * 1'000'000 / t;
  info.start = bootMicrosValue + static_cast<std::int64_t>(micros & 0x3fffffffffffffffULL);
  return info;
}

int parseStatusUid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (line.starts_with("Uid:")) {
      // Uid: real effective saved filesystem
      std::string_view rest = line.substr(4);
      int field = 0;
      std::size_t i = 0;
      while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
        if (end == i) break;
        if (field == 1) {
          long uid = -1;
          if (parseNumber(rest.substr(i, end - i), uid) && uid >= 0 && uid <= 0x7fffffff)
            return static_cast<int>(uid);
          return -1;
        }
        ++field;
        i = end;
      }
      return -1;
    }
    pos = eol + 1;
  }
  return -1;
}

std::uint64_t parseStatusRSS(std::string_view text) {
  // "VmRSS:\t    1234 kB"
  std::string_view v = statusLine(text, "VmRSS:");
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::size_t end = 0;
  while (end < v.size() && v[end] >= '0' && v[end] <= '9') ++end;
  std::uint64_t kb = 0;
  if (!parseNumber(v.substr(0, end), kb) || kb > (UINT64_MAX >> 10)) return 0;
  std::string_view unit = v.substr(end);
  while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
  if (unit != "kB") return 0;
  return kb * 1024;
}

std::expected<ProcTable, std::string> readProcTable(ProcFields fields) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);  // O_CLOEXEC
  if (!dir) return std::unexpected(std::string("read process table: ") + std::strerror(errno));
  ProcTable table;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    int pid = 0;
    if (!parseNumber(std::string_view(e->d_name), pid) || pid <= 0) continue;
    if (auto info = readOne(pid, fields)) table.push_back(std::move(*info));
  }
  return table;
}

std::optional<ProcInfo> readProc(int pid, ProcFields fields) {
  if (pid <= 0) return std::nullopt;
  return readOne(pid, fields);
}

std::vector<std::string> parseCmdline(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t z = text.find('\0');
    if (z == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    out.emplace_back(text.substr(0, z));
    text.remove_prefix(z + 1);
  }
  return out;
}

std::optional<std::vector<std::string>> readProcArgs(int pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  return parseCmdline(*text);
}

ProcTableSource systemProcTable() {
  return [] { return readProcTable(ProcFields::Basic); };
}

}  // namespace mossgate::platform
