#include "platform/power.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "build_config.h"
#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "platform/paths.h"
#include "platform/subprocess.h"

namespace mossgate::platform {

bool PowerCommandsRefused() { return !build::isReleaseBuild(); }

std::expected<std::optional<std::string>, std::string> PgrepShutdown() {
  RunRequest req;
  req.argv = {"/usr/bin/pgrep", "-x", "shutdown"};
  req.combined = false;
  req.limit = std::chrono::seconds(3);
  RunResult r = Run(req);
  if (r.exitCode == 1 && r.signal == 0 && !r.timedOut) return std::nullopt;
  if (!r.err.empty()) return std::unexpected("pgrep: " + r.err);
  return std::move(r.out);
}

std::string ProcName(int pid) {
  RunRequest req;
  req.argv = {"/bin/ps", "-p", std::to_string(pid), "-o", "comm="};
  req.combined = false;
  req.limit = std::chrono::seconds(3);
  RunResult r = Run(req);
  if (!r.err.empty()) return {};
  return std::string(base::trimSpace(r.out));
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
