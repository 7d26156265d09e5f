// The root supervisor's callbacks that carry decisions: the app bundle's version and
// trust, the first install and the later updates of the root copy with the version
// record, the owner's account and the console user, the owner user step that pairs the
// owner's daemon, and the removal of an older package install.
//
// Everything here runs as root inside the supervisor. Paths and tools come from the
// path map (platform/syslayout.h), so a test root moves them all; outside tools run
// through sysRunOut (fixed environment, time limit). On this system a program is
// trusted by owner, mode and SHA-256 digest instead of a code signature, the
// GeneratedUID is derived from the machine id, the console user comes from loginctl and
// running processes from /proc.
//
// No state of their own and no locks: the system service decides which callbacks run
// together. Every function may block for its tools' time limits; nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mossgate-host/cmd_install.h"
#include "pkg/hostsys/server.h"
#include "platform/proctable.h"
#include "platform/sysrun.h"

namespace mossgate::cmd {

using VoidResult = std::expected<void, std::string>;

// Runs one outside tool (sysRunOut's contract); tests replace it.
using SysRunFunc = std::function<platform::SysRunResult(std::chrono::nanoseconds limit, const std::string& program,
                                                        const std::vector<std::string>& args)>;
// platform::sysRunOut without a context.
platform::SysRunResult realSysRun(std::chrono::nanoseconds limit, const std::string& program,
                                  const std::vector<std::string>& args);

// Errors of this file, as the app and the log show them.
inline constexpr std::string_view kErrAppVersion = "hostsys: app version unreadable";
inline constexpr std::string_view kErrNoCopyVersion = "the copy does not report a version";
inline constexpr std::string_view kErrNotNewer = "hostsys: not newer than the installed copy";
inline constexpr std::string_view kErrNotRegular = "not a regular account";
inline constexpr std::string_view kErrUnsupportedAccount = "unsupported account name or home directory";
inline constexpr std::string_view kErrNoGUID = "no GeneratedUID";
inline constexpr std::string_view kErrStepTimedOut = "the user step timed out";
inline constexpr std::string_view kErrNoStepReply = "no reply from the user step";
inline constexpr std::string_view kReasonPairFailed = "pair_failed";

// Time limits of the tools.
inline constexpr std::chrono::seconds kToolLimit{10};          // plutil, loginctl, the copy's version
inline constexpr std::chrono::seconds kLegacyCmdLimit{30};     // each legacy command, the package forget
inline constexpr std::chrono::seconds kUserStepLimit{120};     // the owner user step

// Whether path exists, without following a final symbolic link.
bool lexists(const std::string& path);

// ---- Tool output and the user step's reply ---------------------------------------------

// The text trimmed of surrounding white space, then what follows its last line feed.
std::string lastLine(std::string_view text);

// The user step's reply: the last line of its output decoded as userStepResult; only a
// reply with a non-empty "hostVersion" counts, else "no reply from the user step".
std::expected<userStepResult, std::string> parseUserStepLine(std::string_view output);

// ---- The app bundle and the root copy --------------------------------------------------

// The app's version: the bundle must pass CheckBundlePath; plutil extracts
// CFBundleShortVersionString from its Info.plist (10 s); the trimmed output must be a
// version. Any failure: "hostsys: app version unreadable".
std::expected<std::string, std::string> bundleVersion(const std::string& bundle, const SysRunFunc& run = realSysRun);

// Whether the bundle may be the source of the root copy: CheckBundlePath's error; a
// development build is accepted without further checks; otherwise the team must give an
// app requirement (AppRequirement's error) and the bundle's program must pass
// verifyHostBinary.
VoidResult verifyBundle(const std::string& bundle, std::string_view team, bool devBuild);

// This system's check of one program file in place of a signature: a regular file (not a
// link) owned by root and not writable by group or others, each directory from the
// system root (the test root in tests) down to it owned by root and not writable by
// group or others. Errors: path + ": not a root-owned program, refusing", or the
// directory + ": not a root-owned directory, refusing".
VoidResult verifyHostBinary(const std::string& path);

// The SHA-256 of a regular file (not followed through a link), in lower-case hex.
std::expected<std::string, std::string> fileSHA256(const std::string& path);

// The version a program file reports: it runs with the single argument "version", the
// environment exactly "PATH=/usr/bin:/bin" and "HOME=/var/empty", working directory "/",
// standard output read (10 s). Output that, trimmed, is not a version: "the copy does
// not report a version".
std::expected<std::string, std::string> copyVersion(const std::string& path);

// Creates the root copy's directory (mode 0755, parents included) when missing; it must
// then be, without following a final link, a directory owned by uid 0 and not writable
// by group or others, else dir + ": not a root-owned directory, refusing".
VoidResult ensureHelperDir();

// What the copy steps may be given in tests.
struct RootCopyOps {
  std::function<void(const std::string& line)> Logf;  // empty: no log
  // The digest of a file (fileSHA256 when empty).
  std::function<std::expected<std::string, std::string>(const std::string& path)> Digest;
  // The app's version (bundleVersion over sysRunOut when empty).
  std::function<std::expected<std::string, std::string>(const std::string& bundle)> AppVersion;
  // The program a first install copies (this program's executable when empty).
  std::string Source;
};

// Decides whether a copy of the given version may be put in place.
using CopyDecision = std::function<VoidResult(const std::string& version)>;

struct RootCopyResult {
  std::string Version;  // the version the check found; empty when it got no further
  std::string Err;      // empty on success
};

// Puts source in place as the root copy: ensureHelperDir, then InstallVerified through a
// temporary file beside the root copy, checked before the rename: a development build
// logs "event=root_copy_unverified WARNING=development_build"; otherwise the source
// must pass verifyHostBinary and the temporary copy's digest must equal the source's
// (taken before the copy); then copyVersion of the temporary file, then decide. Any
// failure leaves the old root copy as it was.
RootCopyResult installRootCopy(const std::string& source, bool devBuild, const CopyDecision& decide,
                               const RootCopyOps& ops = {});

// The first install (bootstrap mode): verifyBundle, bundleVersion, the version record,
// installRootCopy of ops.Source refused below the record's host floor, then the record
// with "installed_version", "bundle", "installed_host_version" and a raised floor.
VoidResult installFirstRootCopy(const std::string& bundle, std::string_view team, bool devBuild,
                                const RootCopyOps& ops = {});

// The update check (installed mode): from the record's bundle, when its app version moved
// and the bundle's program reports a newer version than the installed copy, replaces
// the root copy and updates the record. True when a new copy was put in place; false
// without error when there is nothing to do (no bundle, bundle gone, same app version,
// copy not newer: then only "installed_version" moves).
std::expected<bool, std::string> updateRootCopy(std::string_view team, bool devBuild, const RootCopyOps& ops = {});

// ---- The owner's account and the console user ------------------------------------------

// The user database by uid (getpwuid_r; groups by getgrouplist), or none.
using UserByUID = std::function<std::optional<UserRecord>(std::int64_t uid)>;
std::optional<UserRecord> userByUID(std::int64_t uid);

// This system's GeneratedUID of uid: the first 16 bytes of SHA-256 over
// "mossgate-owner-guid-v1", a zero byte, the machine id (32 lower-case hex digits, read
// from /etc/machine-id through the test root), a zero byte and the uid in decimal, as an
// RFC 9562 version-8 UUID written in upper case 8-4-4-4-12. "no GeneratedUID" when the
// machine id is missing or malformed.
std::expected<std::string, std::string> generatedUID(std::int64_t uid);
// The same from a machine id given as it is (trimmed here).
std::expected<std::string, std::string> guidFromMachineID(std::string_view machineID, std::int64_t uid);

// The account of uid: "not a regular account" for uid 0 or below; "user: unknown userid
// N" when the database has none; userIDsMax's error (16 groups); "unsupported account
// name or home directory" unless the name passes ValidUnixUser and the home SafeAbsPath;
// generatedUID's error.
std::expected<hostsys::Account, std::string> lookupAccount(std::int64_t uid, const UserByUID& users = userByUID);

// The uid of the user of seat0's active session (loginctl, 10 s per call); -1 when
// there is none, a tool fails, or the number is below 1.
std::int64_t consoleUID(const SysRunFunc& run = realSysRun);

// ---- The owner user step -------------------------------------------------------------

struct UserStepOptions {
  std::string Program;  // the root copy of the path map when empty
  std::chrono::nanoseconds Limit = kUserStepLimit;
  int ErrFd = 2;  // the step's standard error goes here
  termhost::EnvLookup Env;  // the proxy settings passed on (the process environment when empty)
};

// Runs "install-user" as the owner (userStepArgs with the owner's state directory, the
// request's hostname, wallet and reset, "--enable"; "--desk-only" without a wallet) in
// a process group of its own. Past the limit the group is killed and awaited: "the user
// step timed out", reason "pair_failed". A reply with "error" gives that word and its
// "message"; a reply from a successful run gives the pairing ("paired" when no code
// came back for a request with a wallet); anything else the run's error or "no reply
// from the user step", reason "pair_failed".
hostsys::UserStepResult ownerUserStep(const hostsys::Account& owner, const hostsys::SetOwnerRecord& req,
                                      const UserStepOptions& opts = {});

// ---- The older package install ---------------------------------------------------------

struct LegacyOps {
  SysRunFunc Run = realSysRun;
  // The process table with uids (platform::readProcTable when empty) and a process's
  // arguments (platform::readProcArgs when empty).
  std::function<std::expected<platform::ProcTable, std::string>()> Procs;
  std::function<std::optional<std::vector<std::string>>(int pid)> Args;
  // The legacy agent's bundle path that marks its processes (empty on this system: no
  // such agent exists, and no process is matched).
  std::string AgentPath;
  // Whether the older installation's property lists are there (LegacyPresent with lexists
  // when empty).
  std::function<bool()> Present;
  std::function<void(const std::string& line)> Logf;  // empty: no log
};

// The ops of this system.
LegacyOps realLegacyOps(std::function<void(const std::string& line)> logf);

// The given positive uids without repeats, followed by the uids of processes whose
// command line holds ops.AgentPath ("uid command" lines read from /proc).
std::vector<std::int64_t> pkgAgentUIDs(const std::vector<std::int64_t>& uids, const LegacyOps& ops);

// Executes LegacyRemovalPlan for the uids pkgAgentUIDs gives: commands (failures
// logged), loaded jobs stop it, files (a directory there stops it before the folders),
// folders, the link only when it points at the expected target, the package forget
// (failure logged), then the agent and property-list checks.
VoidResult removeLegacy(const std::vector<std::int64_t>& uids, const LegacyOps& ops);

}  // namespace mossgate::cmd
