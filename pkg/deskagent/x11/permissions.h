// The permission state the agent reports (TCCState), read from the X display. X has no
// privacy switches of its own: what counts is whether the agent can do the work.
//   screen recording: a 1x1 read of the root window succeeds;
//   accessibility:    the XTEST extension is present (input can be injected), or else
//                     the accessibility bus answers (a caller's probe);
//   displays:         the number of active RandR monitors.
// Without a display every value is false or 0. Thread-safe: each call opens and closes
// a connection of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/deskagent/core/wire.h"

namespace mossgate::deskagent {

// The two settings panes a Mac's status menu opens. Kept as the constants they are; this
// system has no such panes, so the status menu lists none (panesListed).
struct TCC {
  static constexpr std::string_view screenRecordingPane =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  static constexpr std::string_view accessibilityPane =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  static constexpr bool panesListed = false;
};

// display: the X display's name, empty for $DISPLAY. atspiAnswers is asked only when
// XTEST is missing; unset counts as no answer.
// Whether the X display opens: the agent runs in a graphical session.
bool displayOpens(const std::string& display = {});

TCCState readTCCState(const std::string& display = {}, const std::function<bool()>& atspiAnswers = {});

}  // namespace mossgate::deskagent
