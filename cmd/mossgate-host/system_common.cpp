#include "cmd/mossgate-host/system_common.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/hostsys/floor.h"
#include "pkg/hostsys/install.h"
#include "pkg/hostsys/layout.h"
#include "pkg/hostsys/legacy.h"
#include "pkg/hostsys/socket.h"
#include "pkg/hostupdate/version.h"
#include "pkg/termhost/install/install.h"
#include "pkg/termhost/install/privdrop_unix.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termticket/crypto.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "platform/syslayout.h"

namespace mossgate::cmd {

namespace {

using platform::kSysLaunchctl;
using platform::sysPath;
using platform::sysPathMacOS;
using termhost::AuditLine;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

void logTo(const std::function<void(const std::string&)>& logf, const std::string& line) {
  if (logf) logf(line);
}

// Not writable by group or others, owned by root.
bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The directory a trust walk stops at: the test root while one is in effect, else "/".
std::string systemTop() {
  if (auto r = platform::testRoot()) return *r;
  return "/";
}

// The record's version decision as a copy decision.
CopyDecision decisionOver(std::string installed, std::string floor) {
  return [installed = std::move(installed), floor = std::move(floor)](const std::string& v) -> VoidResult {
    auto d = hostsys::UpdateDecision(v, installed, floor);
    if (!d) return std::unexpected(d.error());
    if (!*d) return fail(kErrNotNewer);
    return {};
  };
}

void raiseHostFloor(hostsys::AppState& st, const std::string& version) {
  auto order = hostupdate::CompareVersions(version, st.highest_host_version);
  if (st.highest_host_version.empty() || (order.ok && order.cmp > 0)) st.highest_host_version = version;
}

std::expected<std::string, std::string> appVersionOf(const RootCopyOps& ops, const std::string& bundle) {
  if (ops.AppVersion) return ops.AppVersion(bundle);
  return bundleVersion(bundle);
}

}  // namespace

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

platform::SysRunResult realSysRun(std::chrono::nanoseconds limit, const std::string& program,
                                  const std::vector<std::string>& args) {
  return platform::sysRunOut(limit, program, args);
}

// ---- Tool output and the user step's reply ---------------------------------------------

std::string lastLine(std::string_view text) {
  text = base::trimSpace(text);
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text);
}

std::expected<userStepResult, std::string> parseUserStepLine(std::string_view output) {
  auto r = decodeUserStepReply(output);
  if (!r) return fail(kErrNoStepReply);
  return *r;
}

// ---- The app bundle and the root copy --------------------------------------------------

std::expected<std::string, std::string> bundleVersion(const std::string& bundle, const SysRunFunc& run) {
  if (!hostsys::CheckBundlePath(bundle, hostsys::lstatPath, hostsys::realPath)) return fail(kErrAppVersion);
  auto r = run(kToolLimit, sysPath(platform::kSysPlutil),
               {"-extract", "CFBundleShortVersionString", "raw", "-o", "-", bundle + "/Contents/Info.plist"});
  if (!r.ok()) return fail(kErrAppVersion);
  std::string v(base::trimSpace(r.out));
  if (!hostupdate::ValidVersion(v)) return fail(kErrAppVersion);
  return v;
}

VoidResult verifyBundle(const std::string& bundle, std::string_view team, bool devBuild) {
  if (auto ok = hostsys::CheckBundlePath(bundle, hostsys::lstatPath, hostsys::realPath); !ok) return ok;
  if (devBuild) return {};
  if (auto req = hostsys::AppRequirement(team); !req) return std::unexpected(req.error());
  return verifyHostBinary(bundle + "/" + std::string(platform::kBundleExecutable));
}

VoidResult verifyHostBinary(const std::string& path) {
  // The file on its own descriptor, never followed through a link.
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st))
    return fail(path + ": not a root-owned program, refusing");
  // Every directory above it: a directory that someone else could write lets them swap
  // the program after this check.
  const std::string top = systemTop();
  std::string dir = base::dirOf(path);
  for (;;) {
    struct stat ds {};
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !rootOnly(ds))
      return fail(dir + ": not a root-owned directory, refusing");
    if (dir == top || dir == "/" || dir.empty()) break;
    std::string up = base::dirOf(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  return {};
}

std::expected<std::string, std::string> fileSHA256(const std::string& path) {
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(base::fileErrorText("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 failed");
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::fileErrorText("read", path, errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return fail("sha256 failed");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return fail("sha256 failed");
  return base::LowerHex(base::ByteView(out, len));
}

std::expected<std::string, std::string> copyVersion(const std::string& path) {
  platform::RunRequest req;
  req.argv = {path, "version"};
  req.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/empty"};
  req.dir = "/";
  req.combined = false;
  req.limit = kToolLimit;
  req.maxOut = 4096;
  req.ownGroup = true;
  auto r = platform::Run(req);
  std::string v(base::trimSpace(r.out));
  if (!r.err.empty() || !hostupdate::ValidVersion(v)) return fail(kErrNoCopyVersion);
  return v;
}

VoidResult ensureHelperDir() {
  const std::string dir = sysPath(platform::kSysRootCopyDir);
  const auto refused = [&] { return fail(dir + ": not a root-owned directory, refusing"); };
  // Missing components are made one at a time with mode 0755, whatever the umask.
  std::string made;
  for (std::string_view part : base::split(std::string_view(dir).substr(1), '/')) {
    if (part.empty()) continue;
    made += "/";
    made += part;
    if (::mkdir(made.c_str(), 0755) == 0) {
      (void)::chmod(made.c_str(), 0755);
    } else if (errno != EEXIST) {
      return fail(base::fileErrorText("mkdir", made, errno));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !rootOnly(st)) return refused();
  return {};
}

RootCopyResult installRootCopy(const std::string& source, bool devBuild, const CopyDecision& decide,
                               const RootCopyOps& ops) {
  RootCopyResult res;
  if (auto ok = ensureHelperDir(); !ok) {
    res.Err = ok.error();
    return res;
  }
  auto digest = [&](const std::string& p) { return ops.Digest ? ops.Digest(p) : fileSHA256(p); };
  // Outside development builds the source must be a program only root could have
  // placed, and its digest is taken before the copy so that the copy can be compared.
  std::string want;
  if (!devBuild) {
    if (auto ok = verifyHostBinary(source); !ok) {
      res.Err = ok.error();
      return res;
    }
    auto d = digest(source);
    if (!d) {
      res.Err = d.error();
      return res;
    }
    want = *d;
  }
  auto check = [&](const std::string& tmp) -> VoidResult {
    if (devBuild) {
      logTo(ops.Logf, AuditLine("root_copy_unverified").word("WARNING", "development_build"));
    } else {
      auto got = digest(tmp);
      if (!got) return std::unexpected(got.error());
      if (*got != want) return fail(source + ": the copy's SHA-256 differs from its source, refusing");
    }
    // Only a copy that passed the checks above runs, as root.
    auto v = copyVersion(tmp);
    if (!v) return std::unexpected(v.error());
    res.Version = *v;
    return decide(*v);
  };
  if (auto ok = hostsys::InstallVerified(source, sysPath(platform::kSysRootCopy), check); !ok) res.Err = ok.error();
  return res;
}

VoidResult installFirstRootCopy(const std::string& bundle, std::string_view team, bool devBuild,
                                const RootCopyOps& ops) {
  if (auto ok = verifyBundle(bundle, team, devBuild); !ok) return ok;
  auto app = appVersionOf(ops, bundle);
  if (!app) return std::unexpected(app.error());
  const std::string recordPath = sysPath(platform::kSysAppStateFile);
  auto st = hostsys::ReadState(recordPath);
  if (!st) return std::unexpected(st.error());
  std::string source = ops.Source;
  if (source.empty()) {
    auto self = ownExecutable();
    if (!self) return std::unexpected(self.error());
    source = *self;
  }
  // Any readable copy at or above the host floor is taken: nothing is installed yet.
  auto res = installRootCopy(source, devBuild, decisionOver("", st->highest_host_version), ops);
  if (!res.Err.empty()) return fail(res.Err);
  st->installed_version = *app;
  st->bundle = bundle;
  st->installed_host_version = res.Version;
  raiseHostFloor(*st, res.Version);
  return hostsys::WriteState(recordPath, *st);
}

std::expected<bool, std::string> updateRootCopy(std::string_view team, bool devBuild, const RootCopyOps& ops) {
  const std::string recordPath = sysPath(platform::kSysAppStateFile);
  auto st = hostsys::ReadState(recordPath);
  if (!st) return std::unexpected(st.error());
  if (st->bundle.empty()) return false;
  struct stat bs {};
  if (::lstat(st->bundle.c_str(), &bs) != 0 && errno == ENOENT) return false;
  if (auto ok = verifyBundle(st->bundle, team, devBuild); !ok) return std::unexpected(ok.error());
  auto app = appVersionOf(ops, st->bundle);
  if (!app) return std::unexpected(app.error());
  if (*app == st->installed_version && !st->installed_host_version.empty()) return false;

  auto res = installRootCopy(st->bundle + "/" + std::string(platform::kBundleExecutable), devBuild,
                             decisionOver(st->installed_host_version, st->highest_host_version), ops);
  st->installed_version = *app;
  if (res.Err == kErrNotNewer) {
    // Remembered, so that the next checks stop early until the app's version changes.
    if (auto w = hostsys::WriteState(recordPath, *st); !w) return std::unexpected(w.error());
    return false;
  }
  if (!res.Err.empty()) return std::unexpected(res.Err);
  st->installed_host_version = res.Version;
  raiseHostFloor(*st, res.Version);
  if (auto w = hostsys::WriteState(recordPath, *st); !w) return std::unexpected(w.error());
  logTo(ops.Logf, AuditLine("root_copy_updated").word("app_version", *app).word("host_version", res.Version));
  return true;
}

// ---- The owner's account and the console user ------------------------------------------

std::optional<UserRecord> userByUID(std::int64_t uid) {
  if (uid < 0 || uid > 0xffffffffLL) return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_name)
    return std::nullopt;
  // The name's record, which lists the groups; it must be the same account.
  auto rec = lookupUser(pw.pw_name);
  if (!rec || rec->Uid != std::to_string(uid)) return std::nullopt;
  return rec;
}

std::expected<std::string, std::string> guidFromMachineID(std::string_view machineID, std::int64_t uid) {
  machineID = base::trimSpace(machineID);
  if (machineID.size() != 32 || !base::allLowerHex(machineID)) return fail(kErrNoGUID);
  std::string input = "mossgate-owner-guid-v1";
  input += '\0';
  input += machineID;
  input += '\0';
  input += std::to_string(uid);
  auto sum = termticket::Sha256(base::ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  sum[6] = static_cast<std::uint8_t>((sum[6] & 0x0f) | 0x80);  // version 8: a custom derivation
  sum[8] = static_cast<std::uint8_t>((sum[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string hex = base::LowerHex(base::ByteView(sum.data(), 16));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::expected<std::string, std::string> generatedUID(std::int64_t uid) {
  auto id = base::readFileBounded(platform::rootPath("/etc/machine-id"), 256);
  if (!id) return fail(kErrNoGUID);
  return guidFromMachineID(*id, uid);
}

std::expected<hostsys::Account, std::string> lookupAccount(std::int64_t uid, const UserByUID& users) {
  if (uid <= 0) return fail(kErrNotRegular);
  auto rec = users(uid);
  if (!rec) return fail("user: unknown userid " + std::to_string(uid));
  auto ids = userIDsMax(rec, 16);
  if (!ids) return std::unexpected(ids.error());
  if (!termhost::ValidUnixUser(rec->Username) || !termhost::SafeAbsPath(rec->HomeDir))
    return fail(kErrUnsupportedAccount);
  auto guid = generatedUID(uid);
  if (!guid) return std::unexpected(guid.error());
  hostsys::Account a;
  a.UID = ids->uid;
  a.GID = ids->gid;
  a.Groups = ids->groups;
  a.Name = rec->Username;
  a.Home = rec->HomeDir;
  a.GUID = *guid;
  return a;
}

std::int64_t consoleUID(const SysRunFunc& run) {
  const std::string tool = sysPath(platform::kSysSessionTool);
  auto seat = run(kToolLimit, tool, {"show-seat", "seat0", "--property=ActiveSession", "--value"});
  if (!seat.ok()) return -1;
  const std::string session(base::trimSpace(seat.out));
  if (session.empty() || session.size() > 64 ||
      !std::all_of(session.begin(), session.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }))
    return -1;
  auto user = run(kToolLimit, tool, {"show-session", session, "--property=User", "--value"});
  if (!user.ok()) return -1;
  std::int64_t uid = 0;
  if (!base::parseInt(base::trimSpace(user.out), uid) || uid < 1) return -1;
  return uid;
}

// ---- The owner user step -------------------------------------------------------------

hostsys::UserStepResult ownerUserStep(const hostsys::Account& owner, const hostsys::SetOwnerRecord& req,
                                      const UserStepOptions& opts) {
  hostsys::UserStepResult out;
  std::vector<std::string> args =
      userStepArgs(owner.Home + "/.config/mossgate-host", "", req.Hostname, req.Wallet, req.Reset, true);
  if (req.Wallet.empty()) args.push_back("--desk-only");
  auto env = termhost::UserStepEnv(owner.Name, owner.Home, opts.Env ? opts.Env : termhost::EnvLookup(termhost::processEnv));
  const std::string program = opts.Program.empty() ? sysPath(platform::kSysRootCopy) : opts.Program;

  // The step leads a process group of its own, killed as a whole when the limit passes;
  // its end is awaited either way.
  auto limit = base::Context::withTimeout(base::Context::background(), opts.Limit);
  auto cmd = termhost::UserStepCommandContext(limit, program, std::move(args), owner.UID, owner.GID, owner.Groups,
                                              std::move(env));
  termhost::StepOutput run = termhost::runCaptured(*cmd, opts.ErrFd);
  if (!run.err.empty() && limit->err() == base::Context::kDeadlineExceeded) {
    out.Err = kErrStepTimedOut;
    out.Word = kReasonPairFailed;
    return out;
  }
  auto reply = parseUserStepLine(run.out);
  if (reply && !reply->Error.empty()) {
    out.Word = reply->Error;
    out.Err = reply->Message;
    return out;
  }
  if (reply && run.err.empty()) {
    out.Pair.DeviceID = reply->DeviceID;
    out.Pair.PairingCode = reply->PairingCode;
    out.Pair.HostKeyFingerprint = reply->Fingerprint;
    out.Pair.Paired = reply->PairingCode.empty() && !req.Wallet.empty();
    return out;
  }
  out.Err = run.err.empty() ? std::string(kErrNoStepReply) : run.err;
  out.Word = kReasonPairFailed;
  return out;
}

// ---- The older package install ---------------------------------------------------------

LegacyOps realLegacyOps(std::function<void(const std::string& line)> logf) {
  LegacyOps ops;
  ops.Procs = [] { return platform::readProcTable(platform::ProcFields::WithUid); };
  ops.Args = [](int pid) { return platform::readProcArgs(pid); };
  ops.AgentPath = platform::unrootPath(sysPath(platform::kSysLegacyAgentApp));
  ops.Present = [] { return hostsys::LegacyPresent(lexists); };
  ops.Logf = std::move(logf);
  return ops;
}

std::vector<std::int64_t> pkgAgentUIDs(const std::vector<std::int64_t>& uids, const LegacyOps& ops) {
  // "uid command" lines, as the process list of the older system gave them.
  std::string lines;
  if (!ops.AgentPath.empty()) {
    auto procs = ops.Procs ? ops.Procs() : platform::readProcTable(platform::ProcFields::WithUid);
    if (procs) {
      for (const auto& p : *procs) {
        if (p.uid < 0) continue;
        auto args = ops.Args ? ops.Args(p.pid) : platform::readProcArgs(p.pid);
        if (!args || args->empty()) continue;
        std::string cmdline = joinWords(*args);
        std::replace(cmdline.begin(), cmdline.end(), '\n', ' ');
        lines += std::to_string(p.uid) + " " + cmdline + "\n";
      }
    }
  }
  return hostsys::UIDsRunning(lines, ops.AgentPath.empty() ? std::string_view("\n") : ops.AgentPath, uids);
}

VoidResult removeLegacy(const std::vector<std::int64_t>& uids, const LegacyOps& ops) {
  const hostsys::LegacyPlan plan = hostsys::LegacyRemovalPlan(pkgAgentUIDs(uids, ops));
  const SysRunFunc run = ops.Run ? ops.Run : SysRunFunc(realSysRun);

  // 1. The jobs are unloaded; a failure (often: not loaded) is only logged.
  for (const auto& c : plan.Bootouts) {
    if (c.empty()) continue;
    auto r = run(kLegacyCmdLimit, c.front(), std::vector<std::string>(c.begin() + 1, c.end()));
    if (!r.ok())
      logTo(ops.Logf,
            AuditLine("legacy_cmd").quoted("cmd", joinWords(c)).quoted("err", r.err).quoted("out", lastLine(r.out)));
  }
  // 2. A job that is still loaded would bring its files back.
  for (const auto& label : plan.Labels) {
    auto r = run(kToolLimit, sysPathMacOS(kSysLaunchctl), {"print", "system/" + label});
    if (r.ok()) return fail("the Mossgate Host job " + label + " is still loaded");
  }
  // 3. Files; a directory where a file belongs is not ours to remove.
  for (const auto& f : plan.Files) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(base::fileErrorText("lstat", f, errno));
    }
    if (S_ISDIR(st.st_mode)) return fail(f + ": unexpected directory, not removed");
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) return fail(base::fileErrorText("remove", f, errno));
  }
  // 4. Folders: a link is removed as a link, never followed.
  for (const auto& d : plan.Dirs) {
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(base::fileErrorText("lstat", d, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(d.c_str()) != 0 && errno != ENOENT) return fail(base::fileErrorText("remove", d, errno));
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    if (ec) return fail("remove " + d + ": " + ec.message());
  }
  // 5. The command link, only when it still points where the old install put it.
  if (!plan.LinkPath.empty()) {
    struct stat st {};
    if (::lstat(plan.LinkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlink(plan.LinkPath.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        if (target == plan.LinkTarget) (void)::unlink(plan.LinkPath.c_str());
      }
    }
  }
  // 6. The package receipt.
  if (!plan.Forget.empty()) {
    auto r = run(kLegacyCmdLimit, plan.Forget.front(), std::vector<std::string>(plan.Forget.begin() + 1, plan.Forget.end()));
    if (!r.ok()) logTo(ops.Logf, AuditLine("legacy_pkg_forget_failed"));
  }
  // 7-8. What must be gone now.
  if (auto left = pkgAgentUIDs({}, ops); !left.empty()) {
    std::string list;
    for (auto u : left) list += (list.empty() ? "" : " ") + std::to_string(u);
    return fail("the Mossgate Host agent is still running for uid [" + list + "]");
  }
  const bool present = ops.Present ? ops.Present() : hostsys::LegacyPresent(lexists);
  if (present) return fail("the Mossgate Host package's launchd plist is still there");
  return {};
}

}  // namespace mossgate::cmd
