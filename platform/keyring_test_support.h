// Key-ring tests run their cases in a child of the test program, each with a session of
// its own: a private session bus (dbus-run-session) with GNOME Keyring's Secret Service
// started unlocked, or no session bus at all. HOME, the data folder and the runtime
// folder lie in the test's temporary folder, so no real key ring is read or written.
//
// The cases that run inside a session are GoogleTest tests named DISABLED_*: the parent
// test runs this program again with --gtest_also_run_disabled_tests and a filter for one
// of them, so they never run on their own. Each child is a fresh process: libsecret and
// GLib's bus connection never outlive the session they were made in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/lookpath.h"
#include "platform/subprocess.h"

namespace mossgate::platform::keyring_testing {

// The keyring's password in tests ("--unlock" with an empty one asks a prompt whether to
// store keys unencrypted, which a session without a display cannot show).
inline constexpr const char* kPassword = "mossgate-test";

// The programs a session needs; the first one missing, or empty.
inline std::string missingProgram() {
  for (const char* p : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"})
    if (!LookPath(p)) return p;
  return "";
}

// Skips the calling test when a program is missing, except in CI, where it fails.
#define MG_REQUIRE_KEYRING_TOOLS()                                                                   \
  do {                                                                                               \
    const std::string missing_ = ::mossgate::platform::keyring_testing::missingProgram();           \
    if (!missing_.empty()) {                                                                         \
      if (std::getenv("CI")) FAIL() << missing_ << " is missing: scripts/setup.sh installs it";       \
      GTEST_SKIP() << missing_ << " is missing (gnome-keyring, libsecret-tools, dbus): scripts/setup.sh"; \
    }                                                                                                \
  } while (0)

enum class Session {
  Keyring,  // a session bus with an unlocked Secret Service
  NoBus,    // no session bus reachable
};

struct ChildResult {
  int exitCode = -1;
  std::string out;
};

// Runs the DISABLED_ test `name` (suite.DISABLED_case) of this program in a session whose
// HOME is home; the data and runtime folders lie below it.
inline ChildResult runCase(Session session, const std::filesystem::path& home, const std::string& name) {
  namespace fs = std::filesystem;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "TMPDIR=" + (home / "run").string(),
      "LANG=C",
  };
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  if (const char* ci = std::getenv("CI")) env.push_back(std::string("CI=") + ci);
  // A sanitizer build's case runs with the same options (its suppressions, its halt).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  std::vector<std::string> test = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + name};
  RunRequest req;
  req.limit = std::chrono::seconds(90);
  req.ownGroup = true;
  if (session == Session::NoBus) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "run" / "no-bus").string());
    req.argv = test;
  } else {
    env.push_back(std::string("MG_KEYRING_PASSWORD=") + kPassword);
    // The daemon runs in the foreground of this session and owns the Secret Service name
    // before the cases start (otherwise the bus would start one of its own, locked).
    const std::string script =
        "printf '%s' \"$MG_KEYRING_PASSWORD\" | gnome-keyring-daemon --foreground --unlock --components=secrets "
        ">/dev/null 2>&1 &\n"
        "kr=$!\n"
        "for i in $(seq 400); do\n"
        "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break\n"
        "  sleep 0.05\n"
        "done\n"
        "\"$@\"; rc=$?\n"
        "kill $kr 2>/dev/null; wait $kr 2>/dev/null\n"
        "exit $rc\n";
    req.argv = {"dbus-run-session", "--", "/bin/sh", "-c", script, "sh"};
    req.argv.insert(req.argv.end(), test.begin(), test.end());
  }
  req.env = env;
  RunResult r = Run(req);
  return ChildResult{r.exitCode, r.out + r.err};
}

// Runs a case and expects it to pass, printing the child's output when it does not.
#define MG_EXPECT_CASE_PASSES(session, home, name)                                                   \
  do {                                                                                               \
    const auto r_ = ::mossgate::platform::keyring_testing::runCase(session, home, name);             \
    EXPECT_EQ(r_.exitCode, 0) << name << " failed inside its session:\n" << r_.out;                  \
    EXPECT_NE(r_.out.find(" 1 ran: 1 passed"), std::string::npos) << name << " did not run:\n" << r_.out; \
  } while (0)

// Inside a session: runs a command to its end (10 s at most) and returns its output.
inline RunResult runTool(const std::vector<std::string>& argv, std::string input = "") {
  RunRequest req;
  req.argv = argv;
  req.input = std::move(input);
  req.combined = false;
  req.limit = std::chrono::seconds(10);
  return Run(req);
}

// Inside a keyring session: locks the login collection as a screen locker would.
inline bool lockLogin() {
  auto r = runTool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"});
  return r.exitCode == 0;
}

}  // namespace mossgate::platform::keyring_testing
