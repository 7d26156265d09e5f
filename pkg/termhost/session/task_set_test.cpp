#include "pkg/termhost/session/task_set.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

TEST(TaskSet, EndedThreadsAreJoinedByWaitAndStart) {
  TaskSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) set.start([&] { ++ran; });
  EXPECT_TRUE(set.wait(10s));
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(set.size(), 0u);

  // A task that still runs is not waited for past the timeout, nor joined by start.
  std::promise<void> release;
  auto gate = release.get_future().share();
  set.start([gate] { gate.wait(); });
  EXPECT_FALSE(set.wait(50ms));
  set.start([] {});
  EXPECT_GE(set.size(), 1u);
  release.set_value();
  EXPECT_TRUE(set.wait(10s));
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, DestroyedWhileATaskRunsJoinsIt) {
  std::atomic<bool> finished{false};
  {
    TaskSet set;
    set.start([&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load()) << "the destructor returned before its thread ended";
}

// The owner of a set is held by its own task and goes with the task's last release: the
// set is destroyed on its own thread, which cannot join itself and must not end the
// process; the next reap joins it.
struct Owner {
  TaskSet tasks;
};

TEST(TaskSet, AnOwnerReleasedByItsOwnTaskGoesOnThatThread) {
  std::weak_ptr<Owner> seen;
  {
    auto owner = std::make_shared<Owner>();
    seen = owner;
    std::promise<void> go;
    auto gate = go.get_future().share();
    owner->tasks.start([owner, gate] { gate.wait(); });
    owner.reset();  // the task holds the last reference
    go.set_value();
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!seen.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen.expired());
  TaskSet other;
  other.reap();  // joins the thread the owner went on
}

TEST(TaskSet, JoinAllFromATaskOfTheSetSkipsItself) {
  TaskSet set;
  std::promise<void> done;
  auto fut = done.get_future();
  set.start([&] {
    set.joinAll();
    done.set_value();
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(set.size(), 0u);
  TaskSet().reap();
}

}  // namespace
}  // namespace mossgate::termhost
