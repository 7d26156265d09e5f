#include "platform/power.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "build_config.h"
#include "pkg/base/files.h"
#include "platform/paths.h"
#include "platform/proctable.h"
#include "platform/subprocess.h"

namespace mossgate::platform {

bool PowerCommandsRefused() { return !build::isReleaseBuild(); }

std::expected<std::vector<int>, std::string> ShutdownPids() {
  auto table = readProcTable();
  if (!table) return std::unexpected(table.error());
  std::vector<int> out;
  for (const ProcInfo& p : *table)
    if (p.comm == "shutdown" && !p.zombie()) out.push_back(p.pid);
  return out;
}

std::string ProcName(int pid) {
  if (pid <= 0) return {};
  auto p = readProc(pid);
  return p ? p->comm : std::string();
}

std::expected<void, std::string> TerminateProcess(int pid) {
  if (pid <= 1) return std::unexpected("no such process");
  if (::kill(pid, SIGTERM) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<std::optional<std::string>, std::string> ScheduledShutdownFile() {
  const std::string path = rootPath("/run/systemd/shutdown/scheduled");
  auto r = base::readFileBounded(path, 1 << 16);
  if (!r) {
    if (r.error() == ENOENT) return std::nullopt;
    return std::unexpected(base::fileErrorText("open", path, r.error()));
  }
  return std::move(*r);
}

std::expected<void, std::string> RunPowerCommand(const std::vector<std::string>& argv) {
  if (PowerCommandsRefused()) return std::unexpected(std::string(kPowerRefusedText));
  if (argv.empty()) return std::unexpected("no command");
  RunRequest req;
  req.argv = argv;
  req.limit = std::chrono::seconds(15);
  RunResult r = Run(req);
  if (!r.err.empty()) return std::unexpected(r.err);
  return {};
}

}  // namespace mossgate::platform
