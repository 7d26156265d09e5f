// The shell check before the daemon types a line into a session: the line goes only to
// a shell of the typeable table whose line editor is not in vi mode. The answer is one
// word: empty (typing is allowed), "shell_unsupported", "shell_unknown", "vi_mode" or
// "vi_pending" (the vi-mode answer is being computed; ask again later).
//
// Whether a shell uses vi mode is read from its start-up files and the daemon's
// environment by a background task; the answer is cached per shell name, fresh for 5
// seconds, and a refresh that finds every file and variable unchanged (same signature)
// keeps the old answer without reading a file.
//
// Locking: RunViCache has its own lock, held only to read and store an entry, never
// across a file read; runSessionShell reads no file and may run under the session
// manager's lock. Refresh tasks run in the background with no other lock. Nothing here
// throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/process.h"

namespace re2 {
class RE2;
}

namespace mossgate::termhost {

inline constexpr std::string_view kRunShellUnsupported = "shell_unsupported";
inline constexpr std::string_view kRunShellUnknown = "shell_unknown";
inline constexpr std::string_view kRunViMode = "vi_mode";
inline constexpr std::string_view kRunViPending = "vi_pending";

inline constexpr std::chrono::seconds kRunViFresh{5};
inline constexpr std::size_t kRunViScanMax = 262144;  // bytes of a file examined
inline constexpr std::size_t kRunViLineMax = 65536;   // a longer line ends the scan

// The name trimmed, after its last "/", without one leading "-", in lower case.
std::string runShellName(std::string_view name);
bool runTypeableShell(std::string_view normalised);
bool runUnsupportedShell(std::string_view normalised);

// The word for one command name; vi (may be empty) is asked with the normalised name of
// a typeable shell.
std::string runShellCheck(std::string_view comm, const std::function<bool(const std::string&)>& vi);

// A variable of the daemon's environment; empty when unset.
using RunGetenv = std::function<std::string(std::string_view name)>;

// One start-up file and the patterns that mark vi mode in it.
struct runViFile {
  std::string path;
  std::vector<const re2::RE2*> res;
};

// The files of a shell, in order, and whether the environment alone says vi.
struct runViSrc {
  std::vector<runViFile> files;
  bool envVi = false;
};
runViSrc runViSources(std::string_view name, const std::string& home, const std::string& etc,
                      const RunGetenv& getenv);

// The signature of the sources: VISUAL, EDITOR, INPUTRC, ZDOTDIR and ENV as
// "NAME=value\0", then per file "path:size:mtime_ns\0" (":-" when it cannot be
// examined).
std::string runViSig(const std::vector<runViFile>& files, const RunGetenv& getenv);

// A line among the first 256 KiB of the file, trimmed, not empty, not a "#" comment and
// cut before " #", matches one of the patterns. A file that cannot be opened does not
// match; a line longer than 64 KiB ends the scan.
bool runFileMatches(const std::string& path, const std::vector<const re2::RE2*>& res);

// The vi-mode answers per shell name.
class RunViCache {
 public:
  // A task to run in the background (counted by the caller's work group).
  using Spawn = std::function<void(std::function<void()>)>;
  struct Answer {
    bool vi = false;
    bool known = false;
  };

  // Optional sources, set before first use: the home folder (unset: $HOME, else the
  // user database), the system configuration folder (empty: "/etc"), the environment
  // (unset: the daemon's own).
  std::function<std::string()> home;
  std::string etc;
  RunGetenv getenv;
  // The clock of the refresh tasks that get starts (unset: the wall clock).
  std::function<base::SysTime()> clock;

  RunViCache() = default;
  RunViCache(const RunViCache&) = delete;
  RunViCache& operator=(const RunViCache&) = delete;

  // A fresh answer, or unknown after handing spawn a refresh (at most one per name at a
  // time).
  Answer get(const std::string& name, base::SysTime now, const Spawn& spawn);
  // Recomputes the answer for name; clock gives the time stored with it.
  void refresh(const std::string& name, const std::function<base::SysTime()>& clock);

 private:
  struct runViEnt {
    bool vi = false;
    std::string sig;
    base::SysTime at{};
    bool busy = false;
    bool checked = false;
  };
  struct Env {
    std::string home, etc;
    RunGetenv getenv;
  };
  Env env() const;

  std::mutex mu_;
  std::map<std::string, runViEnt> ent_;
};

// One process of the process table (Get of process control's pcOps).
using RunProcGet = std::function<std::optional<pcProc>(int pid)>;

// The word for a session whose shell is shellPid: the shell, or the shell that holds
// its terminal's foreground (in the same process session). vi answers a normalised
// name and sets pending when its answer is not known yet; a pending vi answer gives
// "vi_pending". Without get or a shell process: "shell_unknown".
std::string runSessionShell(int shellPid, const RunProcGet& get,
                            const std::function<bool(const std::string&, bool& pending)>& vi);

// The vi function of the daemon: the hook when set (never pending), else the cache.
std::function<bool(const std::string&, bool& pending)> runViFunc(
    const std::function<bool(const std::string&)>& hook, RunViCache& cache,
    std::function<base::SysTime()> clock, RunViCache::Spawn spawn);

}  // namespace mossgate::termhost
