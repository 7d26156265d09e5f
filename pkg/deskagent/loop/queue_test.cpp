#include "pkg/deskagent/loop/queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/wait.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

// What ran, in order, from any thread.
class Trace {
 public:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    v_.push_back(std::move(s));
  }
  std::vector<std::string> get() const {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> v_;
};

using V = std::vector<std::string>;

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
  FakeClock clock;
  SerialQueue q("mossgate.agent.test", clock);
  Trace t;
  std::atomic<bool> onQueue{true};
  for (int i = 0; i < 50; ++i)
    q.async([&, i] {
      onQueue = onQueue && q.isCurrent();
      t.add(std::to_string(i));
    });
  q.sync([&] { t.add("sync"); });
  const V got = t.get();
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(q.isCurrent());
  EXPECT_EQ(q.label(), "mossgate.agent.test");
}

TEST(SerialQueue, TimedWorkRunsByTheFakeClockInDueOrder) {
  FakeClock clock;
  SerialQueue q("timed", clock);
  Trace t;
  q.asyncAfter(3s, [&] { t.add("c@3"); });
  q.asyncAfter(1s, [&] { t.add("a@1"); });
  q.asyncAfter(1s, [&] { t.add("b@1"); });
  q.asyncAfter(0s, [&] { t.add("now"); });
  q.sync([] {});
  EXPECT_EQ(t.get(), V{"now"});
  clock.advance(999ms);
  EXPECT_EQ(t.get(), V{"now"});
  clock.advance(1ms);
  EXPECT_EQ(t.get(), (V{"now", "a@1", "b@1"}));
  // Everything due by the new time runs in due order within the one advance, and work
  // that due work posts runs in it too, after what was already due.
  q.asyncAfter(1s, [&] {
    t.add("d@2");
    q.async([&] { t.add("e, posted by d"); });
  });
  clock.advance(5s);
  EXPECT_EQ(t.get(), (V{"now", "a@1", "b@1", "d@2", "c@3", "e, posted by d"}));
}

TEST(SerialQueue, CancelBeforeAndAfterTheStart) {
  FakeClock clock;
  SerialQueue q("cancel", clock);
  Trace t;
  // Before: never runs, timed or not.
  WorkItemPtr timed = q.asyncAfter(1s, [&] { t.add("timed"); });
  auto gate = std::make_shared<std::atomic<bool>>(false);
  q.async([gate] { testsupport::eventually([&] { return gate->load(); }); });
  auto queued = std::make_shared<WorkItem>([&] { t.add("queued"); });
  q.async(queued);
  queued->cancel();
  timed->cancel();
  gate->store(true);
  clock.advance(2s);
  q.sync([] {});
  EXPECT_EQ(t.get(), V{});

  // After the start: the run goes on to its end and sees the cancel.
  std::atomic<bool> started{false}, release{false};
  WorkItemPtr item;
  item = std::make_shared<WorkItem>([&] {
    started = true;
    testsupport::eventually([&] { return release.load(); });
    t.add(item->isCancelled() ? "ran, cancelled" : "ran");
  });
  q.async(item);
  ASSERT_TRUE(testsupport::eventually([&] { return started.load(); }));
  item->cancel();
  release = true;
  q.sync([] {});
  EXPECT_EQ(t.get(), V{"ran, cancelled"});
}

TEST(RepeatingTimer, FirstRunThenEveryInterval) {
  FakeClock clock;
  SerialQueue q("timer", clock);
  std::atomic<int> runs{0};
  std::atomic<bool> onQueue{true};
  RepeatingTimer timer(q, 5s, 2s, [&] {
    onQueue = onQueue && q.isCurrent();
    ++runs;
  });
  clock.advance(4s);
  EXPECT_EQ(runs, 0);
  clock.advance(1s);  // 5 s: the first run
  EXPECT_EQ(runs, 1);
  clock.advance(1s);  // 6 s
  EXPECT_EQ(runs, 1);
  clock.advance(1s);  // 7 s
  EXPECT_EQ(runs, 2);
  clock.advance(2s);  // 9 s
  EXPECT_EQ(runs, 3);
  // A jump over several due times gives one late run, then the grid resumes: 10 s late
  // (19 s), next at 21 s.
  clock.advance(10s);
  EXPECT_EQ(runs, 4);
  clock.advance(1s);
  EXPECT_EQ(runs, 4);
  clock.advance(1s);
  EXPECT_EQ(runs, 5);
  EXPECT_TRUE(onQueue);
  timer.cancel();
  clock.advance(10s);
  EXPECT_EQ(runs, 5);
}

TEST(RepeatingTimer, CancelFromItsOwnRunAndDestroyWhileRunning) {
  FakeClock clock;
  SerialQueue q("timer2", clock);
  std::atomic<int> runs{0};
  std::unique_ptr<RepeatingTimer> self;
  self = std::make_unique<RepeatingTimer>(q, 1s, 1s, [&] {
    if (++runs == 2) self->cancel();
  });
  for (int i = 0; i < 5; ++i) clock.advance(1s);
  EXPECT_EQ(runs, 2);

  // Destroyed off the queue while its run is in progress: the destructor waits for the
  // run, and nothing runs afterwards.
  std::atomic<bool> inRun{false}, release{false};
  std::atomic<int> after{0};
  auto timer = std::make_unique<RepeatingTimer>(q, 0s, 1s, [&] {
    inRun = true;
    testsupport::eventually([&] { return release.load(); });
    ++after;
  });
  ASSERT_TRUE(testsupport::eventually([&] { return inRun.load(); }));
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  timer.reset();
  EXPECT_EQ(after, 1);
  releaser.join();
  clock.advance(5s);
  EXPECT_EQ(after, 1);
}

TEST(SerialQueue, RealClockRunsTimedWork) {
  SerialQueue q("real");
  std::atomic<bool> ran{false};
  q.asyncAfter(20ms, [&] { ran = true; });
  EXPECT_TRUE(testsupport::eventually([&] { return ran.load(); }, 5s));
}

TEST(SerialQueue, EndDropsWaitingWorkAndReleasesSync) {
  FakeClock clock;
  std::atomic<int> ran{0};
  {
    SerialQueue q("ending", clock);
    q.asyncAfter(1h, [&] { ++ran; });
    q.sync([&] { ++ran; });
  }
  EXPECT_EQ(ran, 1);
}

TEST(SerialQueueDeathTest, SyncOnItsOwnQueueIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue q("mossgate.agent.main");
        q.sync([&] { q.sync([] {}); });
      },
      "sync called on its own queue \"mossgate.agent.main\"");
}

}  // namespace
}  // namespace mossgate::deskagent
