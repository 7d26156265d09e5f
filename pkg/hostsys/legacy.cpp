#include "pkg/hostsys/legacy.h"

#include <algorithm>

#include "pkg/base/strings.h"
#include "platform/syslayout.h"

namespace mossgate::hostsys {

namespace {

void addDistinctPositive(std::vector<std::int64_t>& out, std::int64_t uid) {
  if (uid > 0 && std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
}

}  // namespace

bool LegacyPresentAmong(const std::vector<std::string>& candidates,
                        const std::function<bool(const std::string&)>& exists) {
  for (const std::string& p : candidates) {
    if (!p.empty() && exists(p)) return true;
  }
  return false;
}

bool LegacyPresent(const std::function<bool(const std::string&)>& exists) {
  return LegacyPresentAmong({platform::sysPath(platform::kSysLegacyDaemonPlist),
                             platform::sysPath(platform::kSysLegacyCloudPlist)},
                            exists);
}

LegacyPlan LegacyRemovalPlan(const std::vector<std::int64_t>& uids) {
  using platform::sysPathMacOS;
  const std::string launchctl = sysPathMacOS(platform::kSysLaunchctl);
  LegacyPlan plan;
  plan.Labels = {"com.mossgate.host", "cloud.mossgate.host", "com.mossgate.host.updater"};
  for (const std::string& label : plan.Labels) plan.Bootouts.push_back({launchctl, "bootout", "system/" + label});
  std::vector<std::int64_t> agents;
  for (std::int64_t uid : uids) addDistinctPositive(agents, uid);
  for (std::int64_t uid : agents) {
    plan.Bootouts.push_back({launchctl, "bootout", "gui/" + std::to_string(uid) + "/com.mossgate.host.agent"});
  }
  for (const platform::SysPath& p :
       {platform::kSysLegacyDaemonPlist, platform::kSysLegacyCloudPlist, platform::kSysLegacyUpdaterPlist,
        platform::kSysLegacyAgentPlist, platform::kSysLegacyUpdater, platform::kSysLegacyCli,
        platform::kSysLegacyUpdaterSocket}) {
    plan.Files.push_back(sysPathMacOS(p));
  }
  plan.Dirs = {sysPathMacOS(platform::kSysLegacyApp), sysPathMacOS(platform::kSysLegacyUpdaterDir)};
  plan.LinkPath = sysPathMacOS(platform::kSysLegacyLink);
  plan.LinkTarget = sysPathMacOS(platform::kSysLegacyCli);
  plan.Forget = {sysPathMacOS(platform::kSysPkgutil), "--forget", "com.mossgate.host.pkg"};
  return plan;
}

std::vector<std::int64_t> UIDsRunning(std::string_view psText, std::string_view needle,
                                      const std::vector<std::int64_t>& known) {
  std::vector<std::int64_t> out;
  for (std::int64_t uid : known) addDistinctPositive(out, uid);
  for (std::string_view line : base::split(psText, '\n')) {
    const auto f = base::fields(line);
    if (f.size() < 2 || line.find(needle) == std::string_view::npos) continue;
    std::int64_t uid = 0;
    if (base::parseInt(f[0], uid)) addDistinctPositive(out, uid);
  }
  return out;
}

}  // namespace mossgate::hostsys
