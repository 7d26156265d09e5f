// The agent's main loop: GLib's default main context, which the platform layers' event
// sources (the X display's connection, GTK's windows when a display is open, the
// accessibility bus) attach to. GTK's own loop iterates the same context, so onMain
// reaches the main thread whichever of the two runs it.
//
// Thread-safety: onMain and quit may be called from any thread; run from one thread at
// a time (the main thread in the program; a test may run it on a thread of its own).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace mossgate::deskagent {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs the loop on the calling thread until quit.
  void run();
  // Ends run (also when called before run starts: run then returns at once).
  void quit();
  // Posts fn to run on the loop's thread, after the work already posted; never runs it
  // inline. Work that has not run when the MainLoop goes away is dropped then (never
  // run by a later loop on the same context).
  void onMain(std::function<void()> fn);

  // For the loop's event source only: whether work waits, and running it.
  struct Source;
  bool hasPosted();
  void runPosted();

 private:
  GMainLoop* loop_;
  GSource* source_;  // attached to the context for the MainLoop's life
  std::atomic<bool> quitting_{false};
  // Posted work waits in our own queue, under our own lock, and the loop is woken with
  // g_main_context_wakeup: no GLib structure is touched by two threads, so the thread
  // sanitizer sees every hand-over (GLib's own locks are invisible to it).
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace mossgate::deskagent
