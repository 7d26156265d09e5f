// Starting the screen agent as a background service of the logged-in user
// ("--start-user-service"): as the systemd user unit when the user's service manager
// answers, else as a detached process. Either way the caller learns success only once an
// agent holds the single-agent lock (SingleAgent), so "started" means "running".
//
// With a user manager, in order: import DISPLAY and XAUTHORITY into the manager, write the
// unit (this program's path, restarted on failure) into the user's systemd folder, reload
// the manager and start the unit. Without one: the program starts in a new session with
// standard input from /dev/null and its output appended to "desk_agent.log" in the state
// directory (emptied first once it exceeds 1 MiB).
//
// Every command is built by argv() and run through the Runner (platform::Run by
// default), so tests substitute it. Thread-safety: none needed (one call, the caller's
// thread); the runner and probes are called on that thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/subprocess.h"

namespace mossgate::deskagent {

// One agent per user: an exclusive flock on "desk_agent.lock" in the state directory,
// held for the agent's life.
struct SingleAgent {
  static constexpr std::string_view lockName = "desk_agent.lock";
  static constexpr std::string_view anotherRuns = "another screen agent runs for this user; exiting";
  // The lock waits this long for a holder that only looks (heldByAgent below).
  static constexpr std::chrono::milliseconds takeWait{1000};
};

struct UserService {
  static constexpr std::string_view logName = "desk_agent.log";
  static constexpr std::size_t logCut = 1 << 20;
  static constexpr std::chrono::milliseconds runningWait{5000};

  enum class Step { probe, importEnvironment, reload, start };
  // The exact command of a step.
  static std::vector<std::string> argv(Step step);

  // The unit file for the agent program at exe.
  static std::string unitText(const std::string& exe);
  // The user's unit folder: an absolute XDG_CONFIG_HOME + "/systemd/user", else
  // home + "/.config/systemd/user".
  static std::string unitDir(const std::string& home);

  using Runner = std::function<platform::RunResult(const std::vector<std::string>& argv)>;
  struct Env {
    std::string exe;       // this program
    std::string stateDir;  // the daemon's state directory (lock and log)
    std::string home;
    Runner run;            // platform::Run with a deadline when empty
    // Starts exe detached; the default spawns it as described above.
    std::function<std::expected<void, std::string>()> spawnDetached;
    std::chrono::milliseconds wait = runningWait;
  };
  // Starts the agent; the text says how ("systemd user unit" or "detached process"), the
  // error why it did not run.
  static std::expected<std::string, std::string> start(const Env& env);

  // Whether an agent holds the single-agent lock in stateDir (looks without keeping it).
  static bool heldByAgent(const std::string& stateDir);
  // The default detached start of exe (see above).
  static std::expected<void, std::string> spawnDetachedDefault(const std::string& exe, const std::string& stateDir);
  // Quotes one word for an ExecStart line.
  static std::string quoteExec(std::string_view word);
};

}  // namespace mossgate::deskagent
