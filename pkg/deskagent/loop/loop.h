// Folder loop/: how the screen agent's work is scheduled and reported. Serial dispatch
// queues with timers and cancellable work (queue.h), the GLib main loop of the main
// thread (mainloop.h), the injectable clock with its fake for tests (clock.h) and the
// agent's log (log.h). Depends on pkg/base and GLib only; knows nothing of the screen.
#pragma once

#include "pkg/deskagent/loop/clock.h"
#include "pkg/deskagent/loop/log.h"
#include "pkg/deskagent/loop/mainloop.h"
#include "pkg/deskagent/loop/queue.h"
