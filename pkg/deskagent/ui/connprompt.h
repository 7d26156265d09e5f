// The connection prompt: asks the person at the computer whether a controller (or a code
// terminal) that knows this computer's id and access code may connect. A GTK warning
// dialog with the query's title and message and two buttons, denial first and default
// (so Return denies), kept above other windows with the urgency hint; it ends as a
// denial when the query's seconds run out, when it is closed, or on the first button.
// Only the second button, before the time runs out, allows.
//
// The dialog runs on the main loop without a nested modal loop, so the main thread keeps
// serving everything else while it is shown. One prompt at a time: a request while one
// is shown is denied at once, never queued. Without a display (GTK not initialised on
// the main thread) every request is denied at once and "prompt: no GUI session" is logged.
//
// Thread-safety: ask may be called from any thread; everything else (the open flag, the
// dialog, `done`) happens on the main loop's thread. The loop must outlive the prompt;
// destroy the prompt on the main thread, or once the loop no longer runs.
#pragma once

#include <functional>
#include <memory>

#include "pkg/deskagent/core/connquery.h"
#include "pkg/deskagent/loop/mainloop.h"

namespace mossgate::deskagent {

class ConnPrompt {
 public:
  using Done = std::function<void(bool allow)>;

  explicit ConnPrompt(MainLoop& loop);
  ~ConnPrompt();
  ConnPrompt(const ConnPrompt&) = delete;
  ConnPrompt& operator=(const ConnPrompt&) = delete;

  // Returns at once; `done` runs once on the main thread with the decision.
  void ask(const ConnQuery& q, Done done);
  // Whether a prompt is on screen. Main thread only.
  bool open() const;

  // Dialog responses of the two buttons.
  static constexpr int denyResponse = 1;
  static constexpr int allowResponse = 2;

 private:
  struct Shown;
  void show(const ConnQuery& q, Done done);

  MainLoop& loop_;
  // Shared with the posted work, so a prompt that goes first leaves nothing dangling.
  std::shared_ptr<Shown> shown_;
};

}  // namespace mossgate::deskagent
