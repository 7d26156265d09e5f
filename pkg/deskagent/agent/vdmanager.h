// The virtual display manager: every two seconds, on the queue it is given (the agent
// controller's), it reads the owner's request from the host folder, probes the
// capability once, reads the online displays, follows whether the display it created has
// come online, steps VDMachine, carries out its action through the bridge, checks the
// display's mode, tells onDisplaysChanged when a display of its own appeared on or left
// the screen, and publishes its state in "vdisplay_status.json" (on every change and at
// least every 10 seconds, never while it has been off since the start) and as one line
// for the status menu (summary). It holds at most one virtual display; releasing it
// removes the display.
//
// Lifetime and threads: made by make() and held by a shared pointer; the timer and the
// termination handlers hold it weakly. Every member runs on the queue, which must
// outlive the manager; summary and effective are read there too. The bridge and the
// runtime are shared with the manager and used on the queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/deskagent/agent/vdbridge.h"
#include "pkg/deskagent/agent/vdruntime.h"
#include "pkg/deskagent/core/vdmachine.h"
#include "pkg/deskagent/loop/queue.h"

namespace mossgate::deskagent {

class VirtualDisplayManager : public std::enable_shared_from_this<VirtualDisplayManager> {
 public:
  static constexpr auto firstTick = std::chrono::seconds(1);
  static constexpr auto tickInterval = std::chrono::seconds(2);
  static constexpr double statusRefresh = 10;  // seconds between rewrites of an unchanged status

  static std::shared_ptr<VirtualDisplayManager> make(SerialQueue& queue, std::string dir,
                                                     std::shared_ptr<VDBridge> bridge,
                                                     std::shared_ptr<VDRuntime> runtime);
  // With this system's bridge (none: unsupported) and its X display.
  static std::shared_ptr<VirtualDisplayManager> forThisSystem(SerialQueue& queue, std::string dir);

  ~VirtualDisplayManager();
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // Called on the queue when a display of the manager appeared on or left the screen.
  // Set before start.
  std::function<void()> onDisplaysChanged;

  // Starts the timer: the first tick after firstTick, then every tickInterval. Once.
  void start();
  // The status menu's line; empty while off.
  std::string summary() const;
  // The state and reason as published: a display that exists but is not yet online is
  // waiting for the window system, whatever the machine says.
  std::pair<VDMachine::State, std::string> effective() const;
  const VDMachine& machine() const { return machine_; }
  std::uint32_t displayID() const { return displayID_; }

  // The probe mode: creates one display of width x height for seconds, printing to out
  // what happened; returns 0 (done), 1 (creation failed), 2 (size not allowed) or 3
  // (capability unavailable).
  static int probe(VDBridge& bridge, VDRuntime& runtime, std::ostream& out, int width, int height, bool hidpi,
                   double seconds);

 private:
  VirtualDisplayManager(SerialQueue& queue, std::string dir, std::shared_ptr<VDBridge> bridge,
                        std::shared_ptr<VDRuntime> runtime);
  double now() const;
  void tick();
  void writeStatus();
  void checkMode(const VDMode& mode, bool select);
  void create(const VDMode& mode);
  void destroy();
  void terminatedBySystem(std::int64_t generation);
  void releaseDisplay();
  void displaysChanged();

  SerialQueue& q_;
  const std::string dir_;
  std::shared_ptr<VDBridge> bridge_;
  std::shared_ptr<VDRuntime> runtime_;
  VDMachine machine_;
  std::uint32_t displayID_ = 0;
  std::unique_ptr<VDObject> display_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::string lastWritten_;
  double lastWriteAt_ = -1e300;  // the distant past
  std::optional<VDCapability> cap_;
  std::int64_t otherDisplays_ = 0;
  std::optional<std::vector<std::uint32_t>> countedIDs_;
  std::optional<std::string> lastConfigError_;
  VDPresence presence_;
  std::optional<std::string> modeProblem_;
  bool listErrorLogged_ = false;
  std::optional<std::string> osString_;
};

}  // namespace mossgate::deskagent
