#include "pkg/deskagent/agent/userservice.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/filelock.h"
#include "pkg/base/files.h"
#include "platform/agentunit.h"

extern char** environ;

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

std::string firstLine(const std::string& out) {
  std::string s = out.substr(0, out.find('\n'));
  if (s.size() > 200) s.resize(200);
  return s;
}

}  // namespace

std::vector<std::string> UserService::argv(Step step) {
  const std::string tool(platform::kUserServiceTool);
  const std::string unit(platform::kDeskAgentUserUnit);
  switch (step) {
    case Step::probe:
      return {tool, "--user", "show-environment"};
    case Step::importEnvironment:
      return {tool, "--user", "import-environment", "DISPLAY", "XAUTHORITY"};
    case Step::reload:
      return {tool, "--user", "daemon-reload"};
    case Step::start:
      return {tool, "--user", "start", unit};
  }
  return {};
}

std::string UserService::quoteExec(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

std::string UserService::unitText(const std::string& exe) {
  return "[Unit]\n"
         "Description=Mossgate Host screen agent\n"
         "After=graphical-session.target\n"
         "PartOf=graphical-session.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         quoteExec(exe) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

std::string UserService::unitDir(const std::string& home) {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return base::joinPath(x, "systemd/user");
  return base::joinPath(home, ".config/systemd/user");
}

bool UserService::heldByAgent(const std::string& stateDir) {
  auto lock = base::lockFile(base::joinPath(stateDir, SingleAgent::lockName), 0ms);
  // Taken: nobody holds it (released at once, within the agent's own wait).
  return !lock && lock.error().starts_with("flock ");
}

std::expected<void, std::string> UserService::spawnDetachedDefault(const std::string& exe,
                                                                   const std::string& stateDir) {
  if (auto d = base::EnsureDir(stateDir); !d) return std::unexpected(d.error());
  const std::string logPath = base::joinPath(stateDir, logName);
  base::OwnedFd out(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(base::fileErrorText("open", logPath, errno));
  struct stat st{};
  if (::fstat(out.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) > logCut) (void)::ftruncate(out.get(), 0);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, out.get(), 2);
  platform::SetFreshSignals(attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args{const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("fork/exec " + exe + ": " + std::strerror(rc));
  return {};
}

std::expected<std::string, std::string> UserService::start(const Env& env) {
  Runner run = env.run ? env.run : [](const std::vector<std::string>& a) {
    return platform::RunCombined(a, std::chrono::seconds(15));
  };
  std::string how;
  const platform::RunResult probe = run(argv(Step::probe));
  if (probe.exitCode == 0) {
    how = "systemd user unit";
    if (auto r = run(argv(Step::importEnvironment)); r.exitCode != 0)
      return std::unexpected("import-environment: " + r.err + " " + firstLine(r.out));
    const std::string dir = unitDir(env.home);
    if (auto d = base::EnsureDir(dir); !d) return std::unexpected(d.error());
    const std::string path = base::joinPath(dir, platform::kDeskAgentUserUnit);
    if (auto w = base::writeFileAtomic(path, unitText(env.exe), 0644); !w) return std::unexpected(w.error());
    if (auto r = run(argv(Step::reload)); r.exitCode != 0)
      return std::unexpected("daemon-reload: " + r.err + " " + firstLine(r.out));
    if (auto r = run(argv(Step::start)); r.exitCode != 0)
      return std::unexpected("start: " + r.err + " " + firstLine(r.out));
  } else {
    how = "detached process";
    auto spawned = env.spawnDetached ? env.spawnDetached() : spawnDetachedDefault(env.exe, env.stateDir);
    if (!spawned) return std::unexpected(spawned.error());
  }
  const auto end = std::chrono::steady_clock::now() + env.wait;
  for (;;) {
    if (heldByAgent(env.stateDir)) return how;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected("no agent runs " + std::to_string(env.wait.count() / 1000) + " s after its start as a " +
                         how);
}

}  // namespace mossgate::deskagent
