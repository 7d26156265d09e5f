#include "pkg/base/taskgroup.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
  std::atomic<int> done{0};
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    g.Go([&] {
      g.Go([&] { done.fetch_add(1); });
      done.fetch_add(1);
    });
  }
  g.Wait();
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(g.Reap(), 0u);
}

TEST(TaskGroup, ReapJoinsOnlyFinishedTasks) {
  TaskGroup g;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> quickDone;
  g.Go([gate] { gate.wait(); });
  g.Go([&] { quickDone.set_value(); });
  quickDone.get_future().wait();
  // The quick task may still be between set_value and its finished mark: reap until it
  // is gone, while the blocked one stays.
  std::size_t running = 2;
  for (int i = 0; i < 1000 && running != 1; ++i) {
    running = g.Reap();
    if (running != 1) std::this_thread::yield();
  }
  EXPECT_EQ(running, 1u);
  release.set_value();
  g.Wait();
  EXPECT_EQ(g.Reap(), 0u);
}

TEST(TaskGroup, DestructorWaits) {
  std::atomic<bool> ran{false};
  {
    TaskGroup g;
    g.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran.store(true);
    });
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace mossgate::base
