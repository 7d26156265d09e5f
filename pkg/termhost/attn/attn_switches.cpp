#include "pkg/termhost/attn/attn_switches.h"

#include <memory>

#include "pkg/termhost/attn/attn_settings.h"

namespace mossgate::termhost {

namespace {

template <typename Field>
std::function<bool()> liveSwitch(std::shared_ptr<AttnLiveSettings> live, Field field) {
  return [live = std::move(live), field] { return live->with([&](const AttnSettings& s) { return s.*field; }); };
}

}  // namespace

AttnRunSwitches NewAttnRunSwitches(const std::string& dir, std::function<base::SysTime()> now) {
  auto live = std::make_shared<AttnLiveSettings>(dir, std::move(now));
  return {liveSwitch(live, &AttnSettings::Runs), liveSwitch(live, &AttnSettings::Respawn)};
}

AttnGitSwitches NewAttnGitSwitches(const std::string& dir, std::function<base::SysTime()> now) {
  auto live = std::make_shared<AttnLiveSettings>(dir, std::move(now));
  return {liveSwitch(live, &AttnSettings::GitActions), liveSwitch(live, &AttnSettings::GitCommitHooks)};
}

std::function<bool()> NewAttnRecordSwitch(const std::string& dir, std::function<base::SysTime()> now) {
  return liveSwitch(std::make_shared<AttnLiveSettings>(dir, std::move(now)), &AttnSettings::Record);
}

}  // namespace mossgate::termhost
