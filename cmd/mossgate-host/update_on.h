// The owner daemon's automatic update: the start-up gates, the checker's configuration
// and the hand-over of a downloaded update to the root updater.
//
// startAutoUpdate runs once per daemon start. Each refusal logs one line
// "event=autoupdate_off reason=<word>" and leaves automatic update off until the daemon
// restarts; otherwise it logs "event=autoupdate_on" and runs the checker as a task of
// tasks until ctx is done. Only the package installation of the macOS form updates
// itself: on this platform the program never lies at the package's app path, so the
// answer is "not_bundle"; planAutoUpdate takes the facts of the running program as
// arguments so that the later gates are tested directly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/taskgroup.h"
#include "pkg/hostupdate/auto.h"

namespace mossgate::cmd {

// The program of the package installation; the only one that updates itself.
inline constexpr std::string_view kAppProgram = "/Applications/Mossgate Host.app/Contents/MacOS/mossgate-host";

using LogFn = std::function<void(std::string_view)>;

// The update directory: ".config/mossgate-host/updates" under the home directory of the
// user this program runs as (HOME when set, else the user database); nullopt when
// unknown.
std::optional<std::string> userUpdateDir();

// The default manifest URL: https on the build's manifest host, path
// "/host/mac/manifest.json".
std::string defaultManifestURL();

// The hand-over: an "apply" request on the updater socket at socketPath, checked to be
// served by root. A transport error is returned; a reply with "ok" true is success; any
// other reply fails with its "error" text.
hostupdate::ApplyFn updaterHandOver(std::string socketPath);

// The facts of the running program that the gates judge.
struct AutoUpdateFacts {
  std::string executable;             // absolute, links resolved; empty when unknown
  std::string_view releaseKeys;       // the build's pinned key text
  std::optional<std::string> updateDir;
  std::string defaultManifestURL;
  std::string version;                // the program's version
};
// The facts of this process.
AutoUpdateFacts currentFacts();

// The checker the gates allow, or the reason word ("not_bundle", "no_release_key",
// "update_json_malformed", "disabled", "no_home", "config: <quoted error>").
struct AutoUpdatePlan {
  std::unique_ptr<hostupdate::Auto> checker;
  std::string offReason;
};
AutoUpdatePlan planAutoUpdate(const AutoUpdateFacts& facts, const std::string& stateDir, const LogFn& logf,
                              std::function<bool()> busy, std::function<std::string()> deviceID);

void startAutoUpdate(const base::ContextPtr& ctx, const std::string& stateDir, const LogFn& logf,
                     std::function<bool()> busy, std::function<std::string()> deviceID, base::TaskGroup& tasks);

}  // namespace mossgate::cmd
