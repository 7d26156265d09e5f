// Ends a controller in a test the way the agent ends it: shutdown (video stopped on its
// queue), then the test's reference dropped and the controller's end awaited, so that
// it never ends on another thread after the test's fake services are gone.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/deskagent/agent/controller.h"
#include "test/support/wait.h"

namespace mossgate::deskagent {

// True when the controller is gone within limit (also when there was none).
inline bool endControllerForTest(std::shared_ptr<AgentController>& c,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (!c) return true;
  c->shutdown();
  std::weak_ptr<AgentController> gone = c;
  c.reset();
  return testsupport::eventually([&] { return gone.expired(); }, limit);
}

}  // namespace mossgate::deskagent
