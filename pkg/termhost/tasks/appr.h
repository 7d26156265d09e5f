// The owner's approval of a task command that the allow patterns do not cover: the run
// appears in the attention inbox as an external session with an exec card ("task" and
// the task's name, shell "login", the run id), waits up to 300 seconds (attention clock)
// for the answer, and on "allow" runs the command through the login shell with "-lc".
// Any other outcome ends the run "skipped" with its reason. The card goes as soon as the
// run leaves the "approval" phase.
//
// Locking: the pending approval belongs to its open run and changes under the manager's
// lock (TaskRuns). The answer queue is the attention core's decision channel (room for
// one answer, never blocking its senders).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/termhost/attn/exec.h"
#include "pkg/termhost/attn/state.h"

namespace mossgate::termhost {

struct taskOpen;

// One pending approval (the open run's appr).
struct taskAppr {
  std::weak_ptr<taskOpen> o;           // its run
  std::uint32_t sid = 0;               // the external session that carries the card
  AttnDecision ch;                     // "allow", "deny", or "" when the session was dropped
  std::shared_ptr<attnTaskCard> card;  // the card shown and who answered (by)
  base::SysTime at{};                  // when it was asked (attention clock)
  std::chrono::steady_clock::time_point mono{};  // the same on the monotonic clock
};

// The card's detail text: the command behind "│ " line by line, then the working
// directory ("~" without one) and the task name, each quoted.
std::string taskApprDetail(std::string_view cmd, std::string_view cwd, std::string_view name);

}  // namespace mossgate::termhost
