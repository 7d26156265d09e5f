// Small readers of the host's state for the resource monitor and the scheduled tasks:
// memory and its pressure level, the process table with resident sizes and CPU times,
// the process tree below a root, CPU percent between two samples, and a flag that
// changes only after its input has held for a while.
//
// On Linux memory comes from /proc/meminfo and /proc/pressure/memory, processes from
// /proc (through platform/proctable.h). The macOS forms read vm_stat and ps output; their
// parsers are kept as pure functions (ParseVMStat, ParsePS, ParseCPUTime, MacMem).
//
// Readers report failure by an empty result (nullopt, an empty list, skipped lines),
// never by an error text, and never throw. The free functions are thread-safe; a
// CPUTracker or a Sustain belongs to one user and is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"

namespace mossgate::agentmon {

// Memory of the host.
struct Mem {
  std::uint64_t Total = 0;  // "total", bytes
  std::uint64_t Avail = 0;  // "avail", bytes
  std::string Level;        // "level": "normal", "high", "critical"; "" when not read
};
base::Json toJSON(const Mem& m);

// One process.
struct Proc {
  int Pid = 0;
  int Ppid = 0;
  std::uint64_t RSS = 0;         // resident memory, bytes
  std::chrono::nanoseconds CPU{};  // CPU time used since the process started
};

// What a group of processes uses.
struct Usage {
  std::uint64_t RSS = 0;  // "rss", bytes
  double CPU = 0;         // "cpu", percent of one core, one decimal
  int Procs = 0;          // "procs"
};
base::Json toJSON(const Usage& u);

// Memory: MemTotal and MemAvailable of /proc/meminfo, the level from the kernel's memory
// pressure. nullopt when either figure is missing or the total is 0.
std::optional<Mem> ReadMem();
// ReadMem over other files (tests): meminfo text and pressure text at these paths.
std::optional<Mem> ReadMemFrom(const std::string& meminfoPath, const std::string& pressurePath);
// The level of /proc/pressure/memory text: "critical" when "full avg10" >= 5, "high"
// when "some avg10" >= 10, else "normal"; "" when neither line can be read.
std::string PressureLevel(std::string_view text);

// The process table: every process with its parent, resident size (VmRSS) and CPU time
// (utime + stime, at clock-tick resolution). Empty on failure.
std::vector<Proc> ReadProcs();

// vm_stat output: bytes in use (page size x (wired + active + compressor pages)) and
// the page size; nullopt unless at least two of the three lines were found.
struct VMStat {
  std::uint64_t Used = 0;
  std::uint64_t PageSize = 0;
};
std::optional<VMStat> ParseVMStat(std::string_view text);
// The macOS memory-pressure level value: 1 "normal", 2 "high", 4 "critical", else "".
std::string MacPressureLevel(int value);
// Memory from the macOS figures: the memory size, vm_stat output and the pressure level
// value. Avail is 0 when the bytes in use reach the size; nullopt when the size is 0 or
// the output does not parse.
std::optional<Mem> MacMem(std::uint64_t memsize, std::string_view vmstat, int pressure);

// Output of `ps -axo pid=,ppid=,rss=,time=`: one Proc per line whose four words parse
// and whose pid is above 0 (RSS in KiB); other lines are skipped.
std::vector<Proc> ParsePS(std::string_view text);
// A ps CPU time: [days-]minutes:seconds or [days-]hours:minutes:seconds, the seconds
// with an optional fraction and below 61. nullopt for anything else.
std::optional<std::chrono::nanoseconds> ParseCPUTime(std::string_view text);

// The root followed by its descendants, breadth first, each pid once; a process whose
// parent is itself is not its own child. Empty when the root is not in the list.
std::vector<Proc> Tree(const std::vector<Proc>& procs, int root);

// CPU percent between samples. A sample is Begin, one Sum per group of processes, End.
// A process new since the previous sample adds no CPU time in its first sample.
class CPUTracker {
 public:
  void Begin();
  // The group's resident size, count and CPU percent since the previous sample (0 in the
  // first sample or when now is not after it).
  Usage Sum(const std::vector<Proc>& procs, base::SysTime now);
  // Only the processes summed in this sample are remembered.
  void End(base::SysTime now);

 private:
  using Times = std::unordered_map<int, std::chrono::nanoseconds>;
  Times prev;
  std::optional<base::SysTime> prevAt;
  std::optional<Times> cur;
};

// A flag that takes a new input value only after the input has differed from it for Hold.
class Sustain {
 public:
  std::chrono::nanoseconds Hold{};

  bool Update(bool input, base::SysTime now);
  bool On() const { return on; }

 private:
  bool on = false;
  std::optional<base::SysTime> flipFrom;  // since when the input differs from on
};

// The time limit of run.
inline constexpr std::chrono::seconds kRunLimit{5};
// Runs a program with arguments and returns its standard output; a start failure, a
// non-zero exit or passing the limit (the program is killed) is an error.
std::expected<std::string, std::string> run(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::nanoseconds limit = kRunLimit);

}  // namespace mossgate::agentmon
