// The agent's main loop: GLib's default main context, which the platform layers' event
// sources (the X display's connection, GTK's windows when a display is open, the
// accessibility bus) attach to. GTK's own loop iterates the same context, so onMain
// reaches the main thread whichever of the two runs it.
//
// Thread-safety: onMain and quit may be called from any thread; run from one thread at
// a time (the main thread in the program; a test may run it on a thread of its own).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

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

 private:
  struct Job;
  static int dispatch(void* job);
  static void drop(void* job);

  GMainLoop* loop_;
  std::atomic<bool> quitting_{false};
  // One lock for every loop's pending work: dispatch takes it before it reads the job,
  // so the job's hand-over between threads is ordered by a lock that the thread
  // sanitizer sees (GLib's own locks are invisible to it).
  static std::mutex mu_;
  std::unordered_set<GSource*> pending_;  // each holds a reference of ours; under mu_
};

}  // namespace mossgate::deskagent
