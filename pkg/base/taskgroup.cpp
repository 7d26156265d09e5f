#include "pkg/base/taskgroup.h"

namespace mossgate::base {

void TaskGroup::Go(std::function<void()> fn) {
  auto fin = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), fin] {
                          fn();
                          fin->store(true);
                        }),
                        fin});
}

std::size_t TaskGroup::Reap() {
  std::list<Task> done;
  std::size_t running = 0;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        done.splice(done.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    running = tasks_.size();
  }
  done.clear();  // joins them, outside the lock
  return running;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    all.clear();
  }
}

}  // namespace mossgate::base
