// A group of background tasks, each on its own thread, that the owner joins: Go starts a
// task, Reap joins the tasks that have finished (call it now and then so finished
// threads do not pile up), Wait joins all of them, tasks started meanwhile included.
// The destructor waits. Thread-safe; Wait and the destructor must not run on one of the
// group's own tasks.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace mossgate::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn);
  // Joins every task that has returned; returns how many are still running.
  std::size_t Reap();
  // Joins every task until none is left.
  void Wait();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace mossgate::base
