#include "pkg/deskagent/agent/vdmanager.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <thread>

#include "pkg/deskagent/agent/vdfiles.h"
#include "pkg/deskagent/core/vdconfig.h"
#include "pkg/deskagent/core/vddisplay.h"
#include "pkg/deskagent/core/vdstatus.h"
#include "pkg/deskagent/loop/log.h"

namespace mossgate::deskagent {

namespace {

using State = VDMachine::State;

std::string boolText(bool b) { return b ? "true" : "false"; }

// "[1, 2]".
std::string idList(const std::vector<std::uint32_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
  return s + "]";
}

// ["5:610/a012", "100:4d47/5644"]: identifier, vendor and model in lower-case hex.
std::string displayList(const std::vector<VDDisplay>& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%u:%x/%x\"", list[i].id, list[i].vendor, list[i].model);
    s += (i ? ", " : "") + std::string(buf);
  }
  return s + "]";
}

std::string modeText(const VDMode& m) {
  return std::to_string(m.width) + "x" + std::to_string(m.height) + " hidpi=" + boolText(m.hidpi);
}

// The texts of a display that never appeared; without a desktop session the owner is
// told what to do.
constexpr std::string_view notShown = "WindowServer did not show the display";
constexpr std::string_view notShownNoSession =
    "WindowServer did not show the display (no desktop session: log in to this computer once)";

}  // namespace

VirtualDisplayManager::VirtualDisplayManager(SerialQueue& queue, std::string dir, std::shared_ptr<VDBridge> bridge,
                                             std::shared_ptr<VDRuntime> runtime)
    : q_(queue), dir_(std::move(dir)), bridge_(std::move(bridge)), runtime_(std::move(runtime)) {}

VirtualDisplayManager::~VirtualDisplayManager() {
  // The timer first, so no tick runs while the display goes.
  timer_.reset();
}

std::shared_ptr<VirtualDisplayManager> VirtualDisplayManager::make(SerialQueue& queue, std::string dir,
                                                                   std::shared_ptr<VDBridge> bridge,
                                                                   std::shared_ptr<VDRuntime> runtime) {
  return std::shared_ptr<VirtualDisplayManager>(
      new VirtualDisplayManager(queue, std::move(dir), std::move(bridge), std::move(runtime)));
}

std::shared_ptr<VirtualDisplayManager> VirtualDisplayManager::forThisSystem(SerialQueue& queue, std::string dir) {
  return make(queue, std::move(dir), std::make_shared<UnsupportedBridge>(), std::make_shared<X11VDRuntime>());
}

void VirtualDisplayManager::start() {
  if (timer_) return;
  std::weak_ptr<VirtualDisplayManager> weak = weak_from_this();
  timer_ = std::make_unique<RepeatingTimer>(q_, firstTick, tickInterval, [weak] {
    if (auto m = weak.lock()) m->tick();
  });
}

double VirtualDisplayManager::now() const {
  return std::chrono::duration<double>(q_.clock().wallNow().time_since_epoch()).count();
}

void VirtualDisplayManager::tick() {
  if (!osString_) osString_ = runtime_->osString();
  // The request.
  const VDConfig::Parsed req = VDConfig::parse(VDFiles::readConfig(dir_));
  if (req.error != lastConfigError_) {
    lastConfigError_ = req.error;
    if (req.error) agentLog("vdisplay: " + *req.error, q_.clock());
  }
  // The capability, probed once when it is first needed.
  if (req.config.enabled && !cap_) {
    cap_ = runtime_->capability(*bridge_);
    agentLog("vdisplay: macOS " + *osString_ + " capability " + cap_->describe(), q_.clock());
  }
  // The screen; without it the machine cannot decide, but the status stays fresh.
  const std::optional<std::vector<VDDisplay>> list = runtime_->onlineDisplayList();
  if (!list) {
    if (!listErrorLogged_) {
      listErrorLogged_ = true;
      agentLog("vdisplay: the online display list could not be read; tick skipped", q_.clock());
    }
    writeStatus();
    return;
  }
  listErrorLogged_ = false;
  const std::vector<std::uint32_t> monitors = VDDisplayFilter::monitors(*list, displayID_);
  if (!countedIDs_ || *countedIDs_ != monitors) {
    countedIDs_ = monitors;
    agentLog("vdisplay: displays counted as a monitor: " + idList(monitors) + " (online id:vendor/model " +
                 displayList(*list) + ")",
             q_.clock());
  }
  otherDisplays_ = static_cast<std::int64_t>(monitors.size());

  const State before = machine_.state();
  const double t = now();

  // Follow the display of the last creation onto the screen.
  if (display_) {
    const bool listed =
        std::any_of(list->begin(), list->end(), [&](const VDDisplay& d) { return d.id == displayID_; });
    const VDPresence::Event ev = presence_.observe(listed, t, machine_.onlineGraceNow());
    switch (ev.kind) {
      case VDPresence::Event::Kind::cameOnline:
        agentLog("vdisplay: display " + std::to_string(displayID_) + " is online", q_.clock());
        machine_.confirmedOnline();
        if (machine_.live()) checkMode(*machine_.live(), true);
        displaysChanged();
        break;
      case VDPresence::Event::Kind::lost: {
        const std::string reason = !ev.neverOnline          ? std::string("the virtual display went offline")
                                   : runtime_->guiSession() ? std::string(notShown)
                                                            : std::string(notShownNoSession);
        agentLog("vdisplay: " + reason + "; releasing display " + std::to_string(displayID_), q_.clock());
        releaseDisplay();
        machine_.lost(reason, t);
        if (!ev.neverOnline) displaysChanged();
        break;
      }
      case VDPresence::Event::Kind::none:
        if (presence_.seenOnline() && machine_.live()) checkMode(*machine_.live(), false);
        break;
    }
  }

  const VDAction action = machine_.step(t, req.config, req.error,
                                        cap_.value_or(VDCapability::unavailable("not checked")), static_cast<int>(otherDisplays_));
  if (action.isDestroy()) {
    destroy();
  } else if (const VDMode* mode = action.createMode()) {
    create(*mode);
  }
  if (machine_.state() != before) {
    agentLog("vdisplay: " + std::string(VDMachine::name(machine_.state())) + " " + machine_.reason(), q_.clock());
  }
  writeStatus();
}

std::pair<State, std::string> VirtualDisplayManager::effective() const {
  const State s = machine_.state();
  if ((s == State::active || s == State::degraded) && display_ && !presence_.seenOnline()) {
    return {State::waiting, "waiting for WindowServer"};
  }
  return {s, machine_.reason()};
}

std::string VirtualDisplayManager::summary() const {
  const auto [state, reason] = effective();
  switch (state) {
    case State::off: return {};
    case State::degraded: return "Virtual display: on, other mode (" + reason + ")";
    case State::active: {
      const std::optional<VDMode>& live = machine_.live();
      if (!live) return "Virtual display: on";
      return "Virtual display: " + std::to_string(live->width) + "\u00d7" + std::to_string(live->height) +
             (live->hidpi ? " HiDPI" : "");
    }
    default: break;
  }
  std::string s = "Virtual display: " + std::string(VDMachine::name(state));
  if (!reason.empty()) s += " (" + reason + ")";
  return s;
}

void VirtualDisplayManager::writeStatus() {
  if (!osString_) osString_ = runtime_->osString();
  const auto [state, reason] = effective();
  const std::string key =
      VDStatusFile::encode(state, reason, machine_.live(), displayID_, otherDisplays_, *osString_, 0);
  const double t = now();
  if (key == lastWritten_ && t - lastWriteAt_ < statusRefresh) return;
  // Nothing is published while the feature has been off since the start.
  if (state == State::off && lastWritten_.empty()) return;
  lastWritten_ = key;
  lastWriteAt_ = t;
  VDFiles::writeStatus(dir_,
                       VDStatusFile::encode(state, reason, machine_.live(), displayID_, otherDisplays_, *osString_, t));
}

void VirtualDisplayManager::checkMode(const VDMode& mode, bool select) {
  std::optional<std::string> problem;
  if (select) {
    problem = runtime_->selectMode(displayID_, mode);
  } else {
    problem = VDModeCheck::problem(runtime_->currentMode(displayID_), true, mode);
    if (problem == modeProblem_) return;
  }
  agentLog("vdisplay: display " + std::to_string(displayID_) + " mode: " +
               (problem ? *problem : modeText(mode) + " as asked"),
           q_.clock());
  modeProblem_ = problem;
  machine_.modeChecked(problem);
}

void VirtualDisplayManager::create(const VDMode& mode) {
  const std::int64_t generation = machine_.generation();
  std::weak_ptr<VirtualDisplayManager> weak = weak_from_this();
  VDCreateResult made = bridge_->create(VDCreateRequest::forMode(mode), q_, [weak, generation] {
    if (auto m = weak.lock()) m->terminatedBySystem(generation);
  });
  const double t = now();
  if (made.display) {
    display_ = std::move(made.display);
    displayID_ = bridge_->displayID(*display_);
    presence_.reset(t);
    modeProblem_.reset();
    agentLog("vdisplay: created display " + std::to_string(displayID_) + " " + modeText(mode) + " (generation " +
                 std::to_string(generation) + "); waiting for WindowServer",
             q_.clock());
    machine_.created(true, "", t);
  } else {
    machine_.created(false, made.error.empty() ? std::string("creation failed") : made.error, t);
  }
}

void VirtualDisplayManager::releaseDisplay() {
  display_.reset();
  displayID_ = 0;
  modeProblem_.reset();
}

void VirtualDisplayManager::displaysChanged() {
  if (onDisplaysChanged) onDisplaysChanged();
}

void VirtualDisplayManager::destroy() {
  if (!display_) {
    machine_.destroyed();
    return;
  }
  agentLog("vdisplay: removing display " + std::to_string(displayID_), q_.clock());
  const bool wasOnline = presence_.seenOnline();
  releaseDisplay();
  machine_.destroyed();
  if (wasOnline) displaysChanged();
}

void VirtualDisplayManager::terminatedBySystem(std::int64_t generation) {
  if (display_ && generation == machine_.generation()) {
    agentLog("vdisplay: macOS terminated display " + std::to_string(displayID_), q_.clock());
    const bool wasOnline = presence_.seenOnline();
    releaseDisplay();
    machine_.lost("macOS removed the virtual display", now());
    if (wasOnline) displaysChanged();
    writeStatus();
    return;
  }
  agentLog("vdisplay: ignored the termination of an older display (generation " + std::to_string(generation) + ")",
           q_.clock());
}

int VirtualDisplayManager::probe(VDBridge& bridge, VDRuntime& runtime, std::ostream& out, int width, int height,
                                 bool hidpi, double seconds) {
  // The termination handler prints from the probe's queue.
  std::mutex outMu;
  const auto print = [&](const std::string& line) {
    std::lock_guard lk(outMu);
    out << line << '\n' << std::flush;
  };
  const auto sleepFor = [](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, s)));
  };
  const VDCapability cap = runtime.capability(bridge);
  print("macOS " + runtime.osString() + " gui_session=" + boolText(runtime.guiSession()) +
        " capability=" + cap.describe());
  print("online displays before: " + idList(runtime.onlineDisplays()));
  if (!cap.available) return 3;
  if (!VDConfig::isAllowed(width, height, hidpi)) {
    print("size not allowed");
    return 2;
  }
  SerialQueue queue("mossgate.vd.probe");
  const VDMode mode{width, height, hidpi, 60};
  VDCreateResult made =
      bridge.create(VDCreateRequest::forMode(mode), queue, [&print] { print("terminated by macOS"); });
  if (!made.display) {
    print("create failed: " + (made.error.empty() ? std::string("?") : made.error));
    return 1;
  }
  const std::uint32_t id = bridge.displayID(*made.display);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const double appearWait = std::min(10.0, seconds);
  while (elapsed() < appearWait) {
    const std::vector<std::uint32_t> ids = runtime.onlineDisplays();
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) break;
    sleepFor(std::min(0.25, appearWait - elapsed()));
  }
  const std::optional<std::string> problem = runtime.selectMode(id, mode);
  const std::optional<VDModeInfo> current = runtime.currentMode(id);
  const std::string currentText =
      current ? std::to_string(current->width) + "x" + std::to_string(current->height) + " (" +
                    std::to_string(current->pixelWidth) + "x" + std::to_string(current->pixelHeight) + " px)"
              : std::string("none");
  print("created display " + std::to_string(id) + "; current mode " + currentText + "; " +
        problem.value_or("as asked"));
  const std::vector<VDDisplay> now = runtime.onlineDisplayList().value_or(std::vector<VDDisplay>{});
  print("online displays now: " + displayList(now) + " main=" + std::to_string(now.empty() ? 0 : now.front().id));
  // The display is kept for seconds from here, and released as the probe returns.
  sleepFor(seconds);
  print("released");
  return 0;
}

}  // namespace mossgate::deskagent
