// A group of background tasks, each on its own thread (std::jthread), every one joined.
//
// A task counts as finished once its function has returned and released everything it
// captured; its thread then only has to return, so joining it never waits for anything
// else. Go, Reap and WaitFor join the finished tasks (call Reap now and then so that
// finished threads do not pile up); Wait and the destructor join all of them, waiting
// for the ones that still run, tasks started meanwhile included.
//
// Any method may run on one of the group's own tasks, and a task may hold the group's
// owner, so that the group is destroyed on its own thread. A thread never joins itself:
// Wait and the destructor hand the caller's own thread to one process-wide list, whose
// threads are joined once they have finished by the next Reap, WaitFor or Wait of any
// group, and at the process's exit, which first waits up to 2 s for the tasks that are
// still running. Nothing finished is left unjoined, and nothing is detached.
//
// Thread-safe. Not copyable. Wait and the destructor block until the running tasks
// return: call them where no lock is held that such a task needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace mossgate::base {

// Gives the calling thread a name for ps, top, perf and debuggers (the first 15 bytes of
// name; the kernel keeps no more). The process's own name is its main thread's, so the
// main thread is best left as it is.
void NameThisThread(std::string_view name);

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Joins the finished tasks, then runs fn on a new thread; fn's captures are released on
  // that thread, and releasing them may destroy the group. Throws std::system_error when
  // no thread can be made (as std::thread does); fn is then not run.
  void Go(std::function<void()> fn);
  // Joins every task that has finished; returns how many are left (still running).
  std::size_t Reap();
  // Waits up to timeout until every task has finished, then reaps; true when all had.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Joins every task until none is left, but the caller's own thread when it is one of
  // the group's tasks (handed to the process-wide list).
  void Wait();
  // Tasks started and not joined yet.
  std::size_t Size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the threads, which outlive a destroyed group
};

}  // namespace mossgate::base
