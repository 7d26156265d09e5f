// The bridge to the system's virtual displays: whether the needed classes and selectors
// exist, the creation of one virtual display with a termination handler, and its display
// identifier. VDObject is the one handle of a created display: destroying it removes the
// display. This system has no virtual display interface, so UnsupportedBridge, which has
// no class and creates nothing, is the only production bridge; FakeVDBridge stands in
// for the system's in tests.
//
// Thread-safety: the manager calls a bridge on its own queue only. A termination
// handler runs on the queue given to create.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/deskagent/core/vdconfig.h"
#include "pkg/deskagent/loop/queue.h"

namespace mossgate::deskagent {

class VDObject {
 public:
  virtual ~VDObject() = default;
};

// What a virtual display is made with.
struct VDCreateRequest {
  std::string name;
  std::uint32_t vendorID = 0, productID = 0, serial = 0;
  std::uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
  double widthMM = 0, heightMM = 0;
  double refresh = 60;
  VDModeSize first;
  VDModeSize second;  // 0 x 0 for none
  bool hidpi = false;

  // The request for the agent's own display in mode (its identity and offered sizes).
  static VDCreateRequest forMode(const VDMode& mode);
};

struct VDCreateResult {
  std::unique_ptr<VDObject> display;  // null when creation failed
  std::string error;                  // why; may be empty
};

class VDBridge {
 public:
  virtual ~VDBridge() = default;
  virtual bool hasClass(std::string_view cls) = 0;
  virtual bool responds(std::string_view cls, std::string_view selector) = 0;
  // Creates a display; onTerminated runs on queue when the system removes it. The queue
  // must outlive the display and its handler.
  virtual VDCreateResult create(const VDCreateRequest& request, SerialQueue& queue, std::function<void()> onTerminated) = 0;
  // 0 when the object has none.
  virtual std::uint32_t displayID(const VDObject& display) = 0;
};

class UnsupportedBridge final : public VDBridge {
 public:
  static constexpr std::string_view reason = "not supported on this system";
  bool hasClass(std::string_view) override { return false; }
  bool responds(std::string_view, std::string_view) override { return false; }
  VDCreateResult create(const VDCreateRequest&, SerialQueue&, std::function<void()>) override {
    return {nullptr, std::string(reason)};
  }
  std::uint32_t displayID(const VDObject&) override { return 0; }
};

}  // namespace mossgate::deskagent
