// The threads of one owner, every one of them joined.
//
// A task counts as ended once its function has returned and released everything it
// captured; its thread then only has to return, so joining it never waits for anything
// else. Ended threads are joined by the next start, reap or wait; joinAll and the
// destructor join all of them (waiting for tasks that still run).
//
// A task may hold the set's owner, so the set can be destroyed on one of its own threads,
// which cannot join itself: that thread is handed to one process-wide list, joined by the
// next reap or wait of any set and at the process's exit. Nothing is left unjoined.
// Joining such a thread waits for the rest of what its task released, so reap and wait
// must be called where no lock is held that such a release may need.
//
// Thread-safety: every method may be called from any thread, also from the set's own
// tasks (joinAll and the destructor then hand the caller's own thread to the list).
// Not copyable. A stand-in, local to the terminal host, for a shared task group.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace mossgate::termhost {

class TaskSet {
 public:
  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn on a new thread; fn's captures are released on that thread, and releasing
  // them may destroy the set. Throws std::system_error when no thread can be made (as
  // std::thread does).
  void start(std::function<void()> fn);
  // Joins the ended threads and the process-wide list.
  void reap();
  // Waits up to timeout until every task has ended, then reaps; true when all had.
  bool wait(std::chrono::milliseconds timeout);
  // Joins every thread of the set (waiting for tasks that still run), but the caller's own.
  void joinAll();
  // Threads started and not joined yet.
  std::size_t size() const;

 private:
  struct State;
  void joinEnded();
  std::shared_ptr<State> state_;  // shared with the threads, which outlive a destroyed set
};

}  // namespace mossgate::termhost
