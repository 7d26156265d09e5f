// The root service's runner of outside tools: every tool the root supervisor, its
// installer, the power settings and the administrator check run goes through sysRunOut.
//
// The tool gets exactly the environment "PATH=/usr/bin:/bin:/usr/sbin:/sbin" and
// "LANG=C" (nothing of the supervisor's own environment), no standard input, a time
// limit after which it is killed, and its standard output and standard error are read
// together, capped at kSysRunMaxOut bytes (further output is read and dropped). The
// program is an absolute path, normally sysPath() of a tool role (platform/syslayout.h),
// so that a test root puts fakes in place of the tools.
//
// sysRunOut blocks until the tool has ended (or was killed); thread-safe, never throws.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::platform {

// The environment every tool runs with, exactly.
inline constexpr const char* kSysRunEnv[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};

// The most bytes of a tool's output kept (1 MiB).
inline constexpr std::size_t kSysRunMaxOut = 1 << 20;

struct SysRunResult {
  std::string out;  // standard output and standard error, in the order written
  // Empty when the tool exited with status 0; otherwise how it failed, in the words of
  // platform::Run: "exit status 2", "signal: killed", "timed out after 10s",
  // "fork/exec /usr/bin/x: no such file or directory", or the context's error.
  std::string err;
  // The exit status; -1 when the tool did not start or was killed.
  int exitCode = -1;
  bool ok() const { return err.empty(); }
};

// Runs program (an absolute path) with args under the fixed environment; killed when
// limit passes or ctx (when given) is done. The tool leads a process group of its own,
// and the kill reaches the whole group.
SysRunResult sysRunOut(std::chrono::nanoseconds limit, const std::string& program,
                       const std::vector<std::string>& args, const base::ContextPtr& ctx = nullptr);

}  // namespace mossgate::platform
