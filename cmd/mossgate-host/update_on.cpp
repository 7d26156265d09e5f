#include "cmd/mossgate-host/update_on.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "build_config.h"
#include "pkg/base/base64.h"
#include "pkg/base/files.h"
#include "pkg/base/quote.h"
#include "pkg/hostupdate/macenv.h"
#include "pkg/hostupdate/peer.h"
#include "pkg/hostupdate/server.h"
#include "pkg/termhost/proto/audit.h"
#include "platform/syslayout.h"

namespace mossgate::cmd {

namespace {

using namespace std::chrono_literals;

void logOff(const LogFn& logf, std::string_view reason) {
  logf(termhost::AuditLine("autoupdate_off").word("reason", reason).str());
}

std::string resolvedExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto canon = std::filesystem::canonical(exe, ec);
  return ec ? std::string() : canon.string();
}

}  // namespace

std::optional<std::string> userUpdateDir() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && *pw.pw_dir)
      home = pw.pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return base::joinPath(home, hostupdate::kUpdateDirInHome);
}

std::string defaultManifestURL() {
  return "https://" + std::string(build::UpdateManifestHost) + "/host/mac/manifest.json";
}

hostupdate::ApplyFn updaterHandOver(std::string socketPath) {
  return [socketPath = std::move(socketPath)](const base::ContextPtr& ctx, const std::string& pkg,
                                               std::string_view manifest, std::string_view sig,
                                               const std::string& rollbackPkg) -> std::expected<void, std::string> {
    hostupdate::wireReq req;
    req.op = "apply";
    req.pkg = pkg;
    req.manifest = base::encodeBase64(manifest, base::Base64::Std);
    req.sig = std::string(sig);
    req.rollback_pkg = rollbackPkg;
    auto reply = hostupdate::Ask(ctx, socketPath, req, hostupdate::PeerUID);
    if (!reply) return std::unexpected(reply.error());
    if (reply->ok) return {};
    return std::unexpected(reply->error);
  };
}

AutoUpdateFacts currentFacts() {
  AutoUpdateFacts f;
  f.executable = resolvedExecutable();
  f.releaseKeys = build::ReleaseKeys;
  f.updateDir = userUpdateDir();
  f.defaultManifestURL = defaultManifestURL();
  f.version = std::string(build::kVersion);
  return f;
}

AutoUpdatePlan planAutoUpdate(const AutoUpdateFacts& facts, const std::string& stateDir, const LogFn& logf,
                              std::function<bool()> busy, std::function<std::string()> deviceID) {
  AutoUpdatePlan plan;
  if (facts.executable.empty() || facts.executable != kAppProgram) {
    plan.offReason = "not_bundle";
    return plan;
  }
  auto keys = hostupdate::ParseKeys(facts.releaseKeys);
  if (!keys) {
    plan.offReason = "no_release_key";
    return plan;
  }
  auto settings = hostupdate::ReadAutoSettings(stateDir);
  if (!settings) {
    plan.offReason = "update_json_malformed";
    return plan;
  }
  if (settings->enabled && !*settings->enabled) {
    plan.offReason = "disabled";
    return plan;
  }
  if (!facts.updateDir) {
    plan.offReason = "no_home";
    return plan;
  }
  hostupdate::AutoConfig cfg;
  cfg.ManifestURL = settings->manifestURL.empty() ? facts.defaultManifestURL : settings->manifestURL;
  cfg.Dir = *facts.updateDir;
  cfg.Current = facts.version;
  cfg.Keys = std::move(*keys);
  cfg.SessionActive = hostupdate::consoleSessionActive;
  cfg.Busy = std::move(busy);
  cfg.DeviceID = std::move(deviceID);
  cfg.Apply = updaterHandOver(platform::sysPath(platform::kSysUpdaterSocket));
  cfg.Logf = logf;
  auto checker = hostupdate::Auto::NewAuto(std::move(cfg));
  if (!checker) {
    plan.offReason = "config: " + base::quote(checker.error());
    return plan;
  }
  plan.checker = std::move(*checker);
  return plan;
}

void startAutoUpdate(const base::ContextPtr& ctx, const std::string& stateDir, const LogFn& logf,
                     std::function<bool()> busy, std::function<std::string()> deviceID, base::TaskGroup& tasks) {
  auto plan = planAutoUpdate(currentFacts(), stateDir, logf, std::move(busy), std::move(deviceID));
  if (!plan.checker) {
    logOff(logf, plan.offReason);
    return;
  }
  logf(termhost::AuditLine("autoupdate_on").str());
  // A first delay of 5 minutes plus up to 10 more, so that a fleet restarted at once does
  // not ask at once.
  std::mt19937_64 gen{std::random_device{}()};
  const auto spread = std::uniform_int_distribution<std::int64_t>(0, 600'000'000'000 - 1)(gen);
  const auto first = std::chrono::nanoseconds(300s) + std::chrono::nanoseconds(spread);
  std::shared_ptr<hostupdate::Auto> checker = std::move(plan.checker);
  tasks.Go([ctx, checker, first] {
    base::NameThisThread("autoupdate");
    checker->Run(ctx, first);
  });
}

}  // namespace mossgate::cmd
