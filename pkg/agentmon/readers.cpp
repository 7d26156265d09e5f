#include "pkg/agentmon/readers.h"

#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "platform/proctable.h"
#include "platform/subprocess.h"

namespace mossgate::agentmon {
namespace {

using std::chrono::nanoseconds;

// The lines of text, without their "\n".
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) eol = text.size();
    f(text.substr(0, eol));
    text.remove_prefix(std::min(text.size(), eol + 1));
  }
}

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::isSpace(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !base::isSpace(line[end])) ++end;
    if (end > i) out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// A decimal number of 0 or more without sign.
template <class T>
bool parseUnsigned(std::string_view s, T& out) {
  return base::allDigits(s) && base::parseInt(s, out);
}

// "avg10=<value>" of one pressure line; nullopt when absent or malformed.
std::optional<double> avg10(std::string_view line) {
  for (std::string_view w : words(line)) {
    if (!w.starts_with("avg10=")) continue;
    w.remove_prefix(6);
    double v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc() || p != w.data() + w.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// A "<Name>: <n> kB" line of /proc/meminfo in bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view value) {
  auto w = words(value);
  std::uint64_t kb = 0;
  if (w.empty() || !parseUnsigned(w[0], kb) || kb > (std::numeric_limits<std::uint64_t>::max() >> 10))
    return std::nullopt;
  if (w.size() > 1 && w[1] != "kB") return std::nullopt;
  return kb * 1024;
}

}  // namespace

base::Json toJSON(const Mem& m) {
  base::Json o = base::Json::object();
  o["total"] = m.Total;
  o["avail"] = m.Avail;
  base::putNonEmpty(o, "level", m.Level);
  return o;
}

base::Json toJSON(const Usage& u) {
  base::Json o = base::Json::object();
  o["rss"] = u.RSS;
  o["cpu"] = u.CPU;
  o["procs"] = u.Procs;
  return o;
}

std::string PressureLevel(std::string_view text) {
  std::optional<double> some, full;
  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with("some ")) some = avg10(line);
    if (line.starts_with("full ")) full = avg10(line);
  });
  if (!some && !full) return "";
  if (full && *full >= 5) return "critical";
  if (some && *some >= 10) return "high";
  return "normal";
}

std::optional<Mem> ReadMemFrom(const std::string& meminfoPath, const std::string& pressurePath) {
  auto text = base::readFileBounded(meminfoPath, 1 << 20);
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total, avail;
  forEachLine(*text, [&](std::string_view line) {
    if (line.starts_with("MemTotal:")) total = meminfoBytes(line.substr(9));
    if (line.starts_with("MemAvailable:")) avail = meminfoBytes(line.substr(13));
  });
  if (!total || !avail || *total == 0) return std::nullopt;
  Mem m;
  m.Total = *total;
  m.Avail = std::min(*avail, *total);
  if (auto p = base::readFileBounded(pressurePath, 1 << 16)) m.Level = PressureLevel(*p);
  return m;
}

std::optional<Mem> ReadMem() { return ReadMemFrom("/proc/meminfo", "/proc/pressure/memory"); }

std::vector<Proc> ReadProcs() {
  std::vector<Proc> out;
  auto table = platform::readProcTable(platform::ProcFields::WithUsage);
  if (!table) return out;
  const auto hz = static_cast<std::uint64_t>(platform::clockTicksPerSecond());
  out.reserve(table->size());
  for (const platform::ProcInfo& p : *table) {
    const std::uint64_t ns = p.cpuTicks / hz * 1'000'000'000 + p.cpuTicks % hz * 1'000'000'000 / hz;
    out.push_back(Proc{.Pid = p.pid,
                       .Ppid = p.ppid,
                       .RSS = p.rss,
                       .CPU = nanoseconds(static_cast<std::int64_t>(ns & 0x7fffffffffffffffULL))});
  }
  return out;
}

std::optional<VMStat> ParseVMStat(std::string_view text) {
  std::uint64_t page = 4096, wired = 0, active = 0, compressor = 0;
  int found = 0;
  forEachLine(text, [&](std::string_view line) {
    if (std::size_t at = line.find("page size of "); at != std::string_view::npos) {
      auto w = words(line.substr(at + 13));
      std::uint64_t v = 0;
      if (!w.empty() && parseUnsigned(w[0], v) && v != 0) page = v;
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = base::trimSpace(line.substr(colon + 1));
    if (value.ends_with('.')) value.remove_suffix(1);
    std::uint64_t n = 0;
    if (!parseUnsigned(value, n)) return;
    std::string_view name = base::trimSpace(line.substr(0, colon));
    if (name == "Pages wired down") wired = n, ++found;
    else if (name == "Pages active") active = n, ++found;
    else if (name == "Pages occupied by compressor") compressor = n, ++found;
  });
  if (found <= 1) return std::nullopt;
  // Page counts of a real machine are far from overflow; saturate on nonsense.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t pages = wired;
  pages = pages > max - active ? max : pages + active;
  pages = pages > max - compressor ? max : pages + compressor;
  const std::uint64_t used = pages > max / page ? max : pages * page;
  return VMStat{.Used = used, .PageSize = page};
}

std::string MacPressureLevel(int value) {
  switch (value) {
    case 1: return "normal";
    case 2: return "high";
    case 4: return "critical";
    default: return "";
  }
}

std::optional<Mem> MacMem(std::uint64_t memsize, std::string_view vmstat, int pressure) {
  if (memsize == 0) return std::nullopt;
  auto vm = ParseVMStat(vmstat);
  if (!vm) return std::nullopt;
  Mem m;
  m.Total = memsize;
  m.Avail = vm->Used >= memsize ? 0 : memsize - vm->Used;
  m.Level = MacPressureLevel(pressure);
  return m;
}

std::vector<Proc> ParsePS(std::string_view text) {
  std::vector<Proc> out;
  forEachLine(text, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() < 4) return;
    Proc p;
    std::uint64_t kb = 0;
    if (!base::parseInt(w[0], p.Pid) || !base::parseInt(w[1], p.Ppid) ||
        !parseUnsigned(w[2], kb) || kb > (std::numeric_limits<std::uint64_t>::max() >> 10))
      return;
    auto cpu = ParseCPUTime(w[3]);
    if (!cpu || p.Pid <= 0) return;
    p.RSS = kb * 1024;
    p.CPU = *cpu;
    out.push_back(p);
  });
  return out;
}

std::optional<nanoseconds> ParseCPUTime(std::string_view text) {
  using I = std::int64_t;
  I days = 0;
  std::string_view clock = text;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!parseUnsigned(text.substr(0, dash), days)) return std::nullopt;
    clock = text.substr(dash + 1);
  }
  auto parts = base::split(clock, ':');
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  I hours = 0, minutes = 0;
  if (parts.size() == 3 && !parseUnsigned(parts[0], hours)) return std::nullopt;
  if (!parseUnsigned(parts[parts.size() - 2], minutes)) return std::nullopt;

  // Seconds: digits with an optional fraction, kept exact down to the nanosecond.
  std::string_view sec = parts.back();
  std::string_view whole = sec, frac;
  if (std::size_t dot = sec.find('.'); dot != std::string_view::npos) {
    whole = sec.substr(0, dot);
    frac = sec.substr(dot + 1);
    if (!base::allDigits(frac) || (whole.empty() && frac.empty())) return std::nullopt;
  }
  I secs = 0;
  if (!whole.empty() && !parseUnsigned(whole, secs)) return std::nullopt;
  if (whole.empty() && frac.empty()) return std::nullopt;
  if (secs >= 61) return std::nullopt;
  I fracNs = 0;
  for (std::size_t i = 0; i < 9; ++i) fracNs = fracNs * 10 + (i < frac.size() ? frac[i] - '0' : 0);

  // days * 86400 + hours * 3600 + minutes * 60 + secs, in nanoseconds, without overflow.
  I total = 0;
  auto add = [&](I n, I unit) {
    I v = 0;
    if (__builtin_mul_overflow(n, unit, &v) || __builtin_add_overflow(total, v, &total)) return false;
    return true;
  };
  constexpr I S = 1'000'000'000;
  if (!add(days, 86400 * S) || !add(hours, 3600 * S) || !add(minutes, 60 * S) || !add(secs, S) ||
      !add(fracNs, 1))
    return std::nullopt;
  return nanoseconds(total);
}

std::vector<Proc> Tree(const std::vector<Proc>& procs, int root) {
  std::unordered_map<int, std::size_t> byPid;
  std::unordered_map<int, std::vector<std::size_t>> children;
  byPid.reserve(procs.size());
  for (std::size_t i = 0; i < procs.size(); ++i) {
    byPid.try_emplace(procs[i].Pid, i);
    if (procs[i].Ppid != procs[i].Pid) children[procs[i].Ppid].push_back(i);
  }
  std::vector<Proc> out;
  auto it = byPid.find(root);
  if (it == byPid.end()) return out;
  std::unordered_set<int> taken{root};
  std::deque<std::size_t> queue{it->second};
  while (!queue.empty()) {
    const Proc& p = procs[queue.front()];
    queue.pop_front();
    out.push_back(p);
    auto c = children.find(p.Pid);
    if (c == children.end()) continue;
    for (std::size_t i : c->second)
      if (taken.insert(procs[i].Pid).second) queue.push_back(i);
  }
  return out;
}

void CPUTracker::Begin() { cur.emplace(); }

Usage CPUTracker::Sum(const std::vector<Proc>& procs, base::SysTime now) {
  if (!cur) cur.emplace();  // a Sum without Begin starts the sample
  Usage u;
  nanoseconds used{0};
  for (const Proc& p : procs) {
    (*cur)[p.Pid] = p.CPU;
    auto before = prev.find(p.Pid);
    if (before != prev.end() && before->second <= p.CPU) used += p.CPU - before->second;
    u.RSS += p.RSS;
  }
  u.Procs = static_cast<int>(procs.size());
  if (prevAt && now > *prevAt) {
    const double dt = static_cast<double>((now - *prevAt).count());
    u.CPU = std::floor(static_cast<double>(used.count()) / dt * 100 * 10 + 0.5) / 10;
  }
  return u;
}

void CPUTracker::End(base::SysTime now) {
  prev = cur ? std::move(*cur) : Times{};
  prevAt = now;
  cur.reset();
}

bool Sustain::Update(bool input, base::SysTime now) {
  if (input == on) {
    flipFrom.reset();
    return on;
  }
  if (!flipFrom) flipFrom = now;
  if (now - *flipFrom >= Hold) {
    on = input;
    flipFrom.reset();
  }
  return on;
}

std::expected<std::string, std::string> run(const std::string& program,
                                            const std::vector<std::string>& args,
                                            nanoseconds limit) {
  platform::RunRequest req;
  req.argv.reserve(args.size() + 1);
  req.argv.push_back(program);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.combined = false;
  req.limit = limit;
  req.maxOut = 64 << 20;
  platform::RunResult r = platform::Run(req);
  if (!r.err.empty()) return std::unexpected(r.err);
  return std::move(r.out);
}

}  // namespace mossgate::agentmon
