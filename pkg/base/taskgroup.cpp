#include "pkg/base/taskgroup.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mossgate::base {

void NameThisThread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  (void)pthread_setname_np(pthread_self(), buf);
}

namespace {

using Finished = std::shared_ptr<std::atomic<bool>>;

struct Thread {
  std::jthread thread;
  Finished finished;  // set by the thread once its task has released its captures
};

// Threads of a group that was waited for or destroyed on them. Allocated once and never
// destroyed, so that a thread still ending while the process exits finds it intact; what
// is listed when the process exits is joined by the static joiner below.
struct Orphans {
  std::mutex mu;
  std::condition_variable ended;  // signalled when running reaches 0
  std::vector<Thread> threads;
  std::size_t running = 0;  // threads of every group whose task has not ended yet

  void add(Thread t) {
    std::lock_guard lk(mu);
    threads.push_back(std::move(t));
  }
  void taskStarted() {
    std::lock_guard lk(mu);
    ++running;
  }
  // The last step of a group's thread, after which it only returns.
  void taskEnded() {
    std::lock_guard lk(mu);
    if (--running == 0) ended.notify_all();
  }
  // Joins the listed threads that have finished, or all of them (at exit).
  void join(bool all) {
    std::vector<Thread> done;
    {
      std::lock_guard lk(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        const bool self = it->thread.get_id() == std::this_thread::get_id();
        if (!self && (all || it->finished->load())) {
          done.push_back(std::move(*it));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
    }
    done.clear();  // joins them, outside the lock
  }
  // At exit: a task still ending may be the one that releases the last reference to its
  // group's owner and so lists its own thread here. Waits a while for the tasks that are
  // still running (none, normally), then joins every listed thread.
  void joinAtExit(std::chrono::milliseconds wait) {
    {
      std::unique_lock lk(mu);
      ended.wait_for(lk, wait, [&] { return running == 0; });
    }
    join(true);
  }
};

Orphans& orphans() {
  static Orphans* o = new Orphans;
  return *o;
}

// How long the process's exit waits for tasks that are still running.
constexpr std::chrono::seconds kExitWait{2};

struct OrphanJoiner {
  OrphanJoiner() { (void)orphans(); }
  ~OrphanJoiner() { orphans().joinAtExit(kExitWait); }
} orphanJoiner;

}  // namespace

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;  // signalled when a task finishes
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, Thread> threads;
  std::size_t running = 0;  // tasks started and not finished

  void finish() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  // Takes the finished threads out of the group, to be joined without the lock.
  std::vector<Thread> takeFinishedLocked() {
    std::vector<Thread> done;
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->second.finished->load()) {
        done.push_back(std::move(it->second));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  (void)Reap();
  auto fin = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(state_->mu);
  orphans().taskStarted();
  std::jthread t;
  try {
    t = std::jthread([state = state_, fin, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // may destroy the group's owner, and the group: only state is used below
      fin->store(true);
      state->finish();
      orphans().taskEnded();
    });
  } catch (...) {
    orphans().taskEnded();
    throw;
  }
  state_->threads.emplace(++state_->nextId, Thread{std::move(t), std::move(fin)});
  ++state_->running;
}

std::size_t TaskGroup::Reap() {
  std::vector<Thread> done;
  std::size_t left = 0;
  {
    std::lock_guard lk(state_->mu);
    done = state_->takeFinishedLocked();
    left = state_->threads.size();
  }
  done.clear();  // each has only to return
  orphans().join(false);
  return left;
}

bool TaskGroup::WaitFor(std::chrono::milliseconds timeout) {
  bool all = false;
  {
    std::unique_lock lk(state_->mu);
    all = state_->cv.wait_for(lk, timeout, [&] { return state_->running == 0; });
  }
  (void)Reap();
  return all;
}

void TaskGroup::Wait() {
  for (;;) {
    std::map<std::uint64_t, Thread> all;
    {
      std::lock_guard lk(state_->mu);
      all.swap(state_->threads);
    }
    if (all.empty()) break;
    for (auto& [id, t] : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        orphans().add(std::move(t));  // a thread cannot join itself
      } else {
        t.thread.join();
      }
    }
  }
  orphans().join(false);
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lk(state_->mu);
  return state_->threads.size();
}

}  // namespace mossgate::base
