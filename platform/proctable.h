// The kernel's process table, read from /proc.
//
// One read gives a snapshot of every process with its parent, process group, session,
// terminal foreground group, state, short command name, start time and CPU time used;
// on request also its effective uid and resident size (from /proc/<pid>/status). A pid together
// with its start time names one process: a pid reused by a later process has another
// start time. Start times are microseconds since the Unix epoch, computed from the
// kernel's boot time read once per daemon, so the same process always shows the same
// value within one daemon.
//
// Every function is thread-safe, opens its files close-on-exec and never throws.
// Processes that end while the table is being read are left out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::platform {

struct ProcInfo {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = -1;             // session id
  int tpgid = 0;            // foreground group of the controlling terminal; <= 0 when none
  int ttyNr = 0;            // device number of the controlling terminal; 0 when none
  std::int64_t start = 0;   // start time, microseconds since the Unix epoch
  char state = '?';         // the kernel's state letter: R, S, D, T, t, Z, X, ...
  std::string comm;         // the kernel's short command name (at most 15 bytes on Linux)
  std::uint64_t cpuTicks = 0;  // user + system CPU time, clock ticks (clockTicksPerSecond)
  int uid = -1;             // effective user id; -1 unless asked for
  std::uint64_t rss = 0;    // resident size in bytes (VmRSS); 0 unless asked for, and for
                            // kernel threads and zombies

  bool stopped() const { return state == 'T' || state == 't'; }
  bool zombie() const { return state == 'Z' || state == 'X'; }
};

using ProcTable = std::vector<ProcInfo>;

// Which fields a read fills beyond those of the stat line: WithUid the uid, WithUsage the
// uid and the resident size (both from the status file, so one more read per process).
enum class ProcFields { Basic, WithUid, WithUsage };

// The kernel's clock ticks per second (sysconf(_SC_CLK_TCK), 100 when unknown).
long clockTicksPerSecond();

// Every process, in /proc's order (ascending pid). Error: /proc cannot be listed.
std::expected<ProcTable, std::string> readProcTable(ProcFields fields = ProcFields::Basic);

// One process, or nullopt when it does not exist (or ended while being read).
std::optional<ProcInfo> readProc(int pid, ProcFields fields = ProcFields::Basic);

// A source of the table, so that users can be given a fake one in tests.
using ProcTableSource = std::function<std::expected<ProcTable, std::string>()>;
// The real table (readProcTable with basic fields).
ProcTableSource systemProcTable();

// The argument vector of a process, from /proc/<pid>/cmdline; nullopt when it cannot be
// read (gone, pid <= 0). A kernel thread or a zombie gives an empty vector.
std::optional<std::vector<std::string>> readProcArgs(int pid);

// Splits the text of /proc/<pid>/cmdline: arguments each ended by a zero byte; a last
// argument without its zero byte (a process that rewrote its arguments) is kept.
std::vector<std::string> parseCmdline(std::string_view text);

// Parses the text of /proc/<pid>/stat. The command name sits in parentheses and may hold
// any byte, including ") "; the last ")" ends it. cpuTicks is utime + stime (fields 14
// and 15). startTicks (field 22, clock ticks
// since boot) becomes bootMicros + startTicks * 1e6 / ticksPerSecond. Malformed text gives
// nullopt.
std::optional<ProcInfo> parseProcStat(std::string_view text, std::int64_t bootMicros,
                                      long ticksPerSecond);

// The effective uid of the "Uid:" line of /proc/<pid>/status text, or -1.
int parseStatusUid(std::string_view text);
// The resident size in bytes of the "VmRSS:" line (kB) of /proc/<pid>/status text; 0 when
// the line is missing (kernel threads, zombies) or malformed.
std::uint64_t parseStatusRSS(std::string_view text);

}  // namespace mossgate::platform
