#include "pkg/termhost/attn/switches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/settings.h"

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

bool ReadAttnTkoSwitch(const std::string& dir) {
  std::string path = base::joinPath(dir, kAttnTkoFile);
  auto text = base::readRegularBounded(path, kAttnTkoFileMax);
  if (!text) return false;
  auto doc = base::parseJSON(*text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("enabled");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

std::expected<void, std::string> WriteAttnTkoSwitch(const std::string& dir, bool on) {
  if (auto e = base::EnsureDir(dir); !e) return e;
  return base::writeFileAtomic(base::joinPath(dir, kAttnTkoFile),
                               on ? "{\"enabled\":true}\n" : "{\"enabled\":false}\n", 0600);
}

std::function<bool()> NewAttnTkoSwitch(const std::string& dir, std::function<base::SysTime()> now) {
  return NewAttnLiveSwitch([dir] { return ReadAttnTkoSwitch(dir); }, std::move(now));
}

}  // namespace mossgate::termhost
