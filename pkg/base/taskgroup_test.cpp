#include "pkg/base/taskgroup.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(g.Size(), 0u);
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
  EXPECT_EQ(g.Size(), 1u);
  release.set_value();
  g.Wait();
  EXPECT_EQ(g.Reap(), 0u);
}

TEST(TaskGroup, WaitForStopsAtItsTimeoutAndJoinsWhenAllFinished) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) g.Go([&] { ++ran; });
  EXPECT_TRUE(g.WaitFor(10s));
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(g.Size(), 0u);

  // A task that still runs is not waited for past the timeout, nor joined by Go.
  std::promise<void> release;
  auto gate = release.get_future().share();
  g.Go([gate] { gate.wait(); });
  EXPECT_FALSE(g.WaitFor(50ms));
  g.Go([] {});
  EXPECT_GE(g.Size(), 1u);
  release.set_value();
  EXPECT_TRUE(g.WaitFor(10s));
  EXPECT_EQ(g.Size(), 0u);
}

TEST(TaskGroup, DestructorWaits) {
  std::atomic<bool> ran{false};
  {
    TaskGroup g;
    g.Go([&] {
      std::this_thread::sleep_for(20ms);
      ran.store(true);
    });
  }
  EXPECT_TRUE(ran.load());
}

// A task counts as finished only once what it captured is released: a finished task's
// thread has nothing left to do but return.
TEST(TaskGroup, ATaskFinishesAfterItsCapturesAreReleased) {
  TaskGroup g;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> seen = held;
  g.Go([held = std::move(held)] {});
  EXPECT_TRUE(g.WaitFor(10s));
  EXPECT_TRUE(seen.expired());
}

// How a group ends while one of its tasks, "self", runs; the other tasks are siblings.
// In every case no thread joins itself, every sibling is joined before the group's Wait
// or destructor returns, and the thread of self is joined later (by a reap of any group,
// or at the process's exit).
enum class End {
  OwnerDestroys,        // the owner destroys the group from outside
  TaskWaits,            // self calls Wait, the group lives on
  TaskDestroys,         // self destroys the group's owner inside its function
  LastCaptureReleased,  // self holds the last reference to the owner in its captures
};

// Signals when the whole owner is gone: declared before the group, it is destroyed after.
struct Gone {
  std::promise<void> done;
  ~Gone() { done.set_value(); }
};

struct Owner {
  explicit Owner(std::shared_ptr<Gone> g) : gone(std::move(g)) {}
  std::shared_ptr<Gone> gone;
  TaskGroup tasks;
};

TEST(TaskGroup, EndsSoundlyFromOutsideAndFromItsOwnTask) {
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"owner destroys", End::OwnerDestroys},
      {"task waits", End::TaskWaits},
      {"task destroys", End::TaskDestroys},
      {"last capture released", End::LastCaptureReleased},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto gone = std::make_shared<Gone>();
    auto ownerGone = gone->done.get_future();
    auto owner = std::make_shared<Owner>(std::move(gone));
    std::atomic<int> siblings{0};
    std::promise<void> go;
    auto gate = go.get_future().share();
    std::promise<std::size_t> selfDone;  // the group's size as self sees it after ending it
    auto selfResult = selfDone.get_future();
    for (int i = 0; i < 3; ++i) {
      owner->tasks.Go([gate, &siblings] {
        gate.wait();
        std::this_thread::sleep_for(10ms);
        ++siblings;
      });
    }
    std::shared_ptr<Owner> holder;
    if (tc.end == End::TaskDestroys) holder = owner;  // dropped by self, inside its body
    Owner* raw = owner.get();
    if (tc.end == End::LastCaptureReleased) {
      owner->tasks.Go([owner, gate, &selfDone] {
        gate.wait();
        selfDone.set_value(0);
      });
    } else if (tc.end == End::OwnerDestroys) {
      owner->tasks.Go([gate, &selfDone] {
        gate.wait();
        selfDone.set_value(0);
      });
    } else {
      owner->tasks.Go([raw, gate, &selfDone, &holder, end = tc.end] {
        gate.wait();
        if (end == End::TaskWaits) {
          raw->tasks.Wait();
          selfDone.set_value(raw->tasks.Size());
        } else {
          holder.reset();  // the last reference: the group is destroyed on this thread
          selfDone.set_value(0);
        }
      });
    }
    if (tc.end == End::OwnerDestroys) {
      go.set_value();
      owner.reset();
      EXPECT_EQ(siblings.load(), 3) << "the destructor returned before its tasks ended";
    } else {
      if (tc.end != End::TaskWaits) owner.reset();
      go.set_value();
    }
    ASSERT_EQ(selfResult.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(selfResult.get(), 0u) << "Wait on a task leaves no sibling unjoined";
    if (tc.end == End::TaskWaits) {
      EXPECT_EQ(siblings.load(), 3);
      EXPECT_TRUE(owner->tasks.WaitFor(10s)) << "self's thread finishes after its Wait";
      owner.reset();
    }
    // The owner goes on the thread of self; its destructor joined the siblings first.
    ASSERT_EQ(ownerGone.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(siblings.load(), 3);
    TaskGroup other;
    other.Reap();  // joins the thread of self once it has finished
  }
}

// A process that exits while a task still holds the last reference to its group's owner:
// the exit waits for that task, so the owner is destroyed and the thread joined (a thread
// sanitizer build reports a finished thread left unjoined and exits with its own code).
TEST(TaskGroup, ExitWaitsForATaskThatEndsItsOwnGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no other threads
  struct Held {
    ~Held() { (void)!::write(2, "gone\n", 5); }
    TaskGroup tasks;  // destroyed first, on its own task
  };
  EXPECT_EXIT(
      {
        auto held = std::make_shared<Held>();
        held->tasks.Go([held] { std::this_thread::sleep_for(200ms); });
        held.reset();
        std::exit(0);  // static destructors run while the task still sleeps
      },
      ::testing::ExitedWithCode(0), "gone")
      << "the process ended before its last task";
}

// The kernel's record of a thread's name, as ps and top show it.
std::string threadComm(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

TEST(TaskGroup, NameThisThreadNamesOnlyTheCallerAndKeepsFifteenBytes) {
  const std::string mine = threadComm(::syscall(SYS_gettid));
  std::string shortName, longName;
  std::thread([&] {
    NameThisThread("feature_tick");
    shortName = threadComm(::syscall(SYS_gettid));
    NameThisThread("a_name_longer_than_fifteen_bytes");
    longName = threadComm(::syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(shortName, "feature_tick");
  EXPECT_EQ(longName, "a_name_longer_t");
  EXPECT_EQ(threadComm(::syscall(SYS_gettid)), mine);
}

}  // namespace
}  // namespace mossgate::base
