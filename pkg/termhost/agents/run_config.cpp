#include "pkg/termhost/agents/run_config.h"

#include <utility>

#include "pkg/base/files.h"
#include "pkg/termhost/agents/run_store.h"
#include "pkg/termhost/agents/workspace.h"
#include "pkg/termhost/attn/switches.h"

namespace mossgate::termhost {

AttnRunConfig NewAttnRunConfig(const std::string& dir, std::function<base::SysTime()> now) {
  AttnRunSwitches sw = NewAttnRunSwitches(dir, std::move(now));
  AttnRunConfig c;
  c.On = std::move(sw.On);
  c.Respawn = std::move(sw.Respawn);
  c.Dir = dir;
  return c;
}

bool runAvailable(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg) {
  return cfg && unixLike && newCfg && newCfg->Spawn;
}

bool runsOn(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg) {
  return runAvailable(cfg, unixLike, newCfg) && cfg->On && cfg->On();
}

bool runRespawnOn(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg) {
  return runAvailable(cfg, unixLike, newCfg) && cfg->Respawn && cfg->Respawn();
}

std::string runCaps(bool runs, bool respawn) {
  std::string out;
  if (runs) out += ";attnrun=1";
  if (respawn) out += ";attnrespawn=1";
  return out;
}

std::string runCaps(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg) {
  return runCaps(runsOn(cfg, unixLike, newCfg), runRespawnOn(cfg, unixLike, newCfg));
}

std::string runFilePath(const AttnRunConfig* cfg) {
  if (!cfg || cfg->Dir.empty()) return {};
  return base::joinPath(cfg->Dir, kAttnRunsFile);
}

}  // namespace mossgate::termhost
