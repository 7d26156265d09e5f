#include "pkg/termhost/session/task_set.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mossgate::termhost {

namespace {

// Threads whose set was destroyed on them. Allocated once and never destroyed, so that a
// thread still ending while the process exits finds it intact; what is listed when the
// process exits is joined by the static joiner below, before the runtime's last checks.
struct Orphans {
  std::mutex mu;
  std::vector<std::thread> threads;

  void add(std::thread t) {
    std::lock_guard lk(mu);
    threads.push_back(std::move(t));
  }
  void join() {
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu);
      all.swap(threads);
    }
    std::vector<std::thread> mine;
    for (auto& t : all) {
      if (t.get_id() == std::this_thread::get_id()) {
        mine.push_back(std::move(t));  // an orphan never reaps, so this cannot happen
      } else if (t.joinable()) {
        t.join();
      }
    }
    for (auto& t : mine) add(std::move(t));
  }
};

Orphans& orphans() {
  static Orphans* o = new Orphans;
  return *o;
}

struct OrphanJoiner {
  OrphanJoiner() { (void)orphans(); }
  ~OrphanJoiner() { orphans().join(); }
} orphanJoiner;

}  // namespace

struct TaskSet::State {
  mutable std::mutex mu;
  std::condition_variable cv;  // signalled when a task ends
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> ended;
  std::size_t running = 0;  // tasks started and not ended

  void end(std::uint64_t id) {
    std::lock_guard lk(mu);
    ended.push_back(id);
    --running;
    cv.notify_all();
  }
};

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { joinAll(); }

void TaskSet::start(std::function<void()> fn) {
  joinEnded();
  std::lock_guard lk(state_->mu);
  const std::uint64_t id = ++state_->nextId;
  state_->threads.emplace(id, std::thread([state = state_, id, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // may destroy the set's owner, and the set: only state is used below
    state->end(id);
  }));
  ++state_->running;
}

void TaskSet::joinEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(state_->mu);
    for (std::uint64_t id : state_->ended) {
      auto it = state_->threads.find(id);
      if (it == state_->threads.end()) continue;
      done.push_back(std::move(it->second));
      state_->threads.erase(it);
    }
    state_->ended.clear();
  }
  for (auto& t : done) t.join();  // each has only to return
}

void TaskSet::reap() {
  joinEnded();
  orphans().join();
}

bool TaskSet::wait(std::chrono::milliseconds timeout) {
  bool all = false;
  {
    std::unique_lock lk(state_->mu);
    all = state_->cv.wait_for(lk, timeout, [&] { return state_->running == 0; });
  }
  reap();
  return all;
}

void TaskSet::joinAll() {
  std::map<std::uint64_t, std::thread> all;
  {
    std::lock_guard lk(state_->mu);
    all.swap(state_->threads);
    state_->ended.clear();
  }
  for (auto& [id, t] : all) {
    if (t.get_id() == std::this_thread::get_id()) {
      orphans().add(std::move(t));
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lk(state_->mu);
  return state_->threads.size();
}

}  // namespace mossgate::termhost
