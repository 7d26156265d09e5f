// The monitor inside the attention feature: the roots and running count read from the
// session manager, the phone's monitor request (0x40, reply 0xC0), the inbox items and
// the capability word. install() wires them into the feature's callouts.
//
// Locking: as monitor.h; handleAttnMon takes the manager's lock for its whole run.
#pragma once

#include <functional>
#include <memory>

#include "pkg/termhost/assist/monitor.h"
#include "pkg/termhost/attn/ext.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

// Where the monitor finds the manager's parts; each getter may answer null (not yet
// built or already gone), and then contributes nothing.
struct AttnMonSources {
  std::function<Manager*()> manager;
  std::function<AttnFeature*()> feature;
  std::function<AttnExt*()> ext;
  std::function<pcOpsPtr()> pc;
  // "max_agents" of the new-session settings; absent: 0.
  std::function<std::int64_t()> maxAgents;
};

// The hooks of a monitor that reads a real session manager.
AttnMonHooks attnMonHooks(const AttnMonSources& src);

// Terminal sessions in id order, then the shown external ones (lock held).
std::vector<monRoot> monRootsLocked(Manager& m, AttnFeature& f, AttnExt* ext);

// The phone's request (without the lock); always returns "".
std::string handleAttnMon(AttnMon& mon, const AttnMonSources& src, Client& c, const FrameRef& f);
// Queues the reply frame (lock held).
void postMonRes(Client& c, const AttnMonRes& r);

// Registers 0x40, the monitor's inbox items (after the ones installed before) and its
// capability word.
void installAttnMon(const std::shared_ptr<AttnMon>& mon, AttnMonSources src, AttnCallouts& co);

}  // namespace mossgate::termhost
