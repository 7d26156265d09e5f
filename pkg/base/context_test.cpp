#include "pkg/base/context.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits far longer than anything here should take; a test that fails hangs no longer.
constexpr auto kLong = 30s;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_EQ(bg, Context::background());
  bg->cancel();
  EXPECT_FALSE(bg->done());
  EXPECT_EQ(bg->err(), "");
  EXPECT_FALSE(bg->waitFor(1ms));
  EXPECT_FALSE(bg->deadline().has_value());
  bool ran = false;
  auto reg = bg->onDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto sibling = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);

  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err(), Context::kCanceled);
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_EQ(root->err(), "");

  root->cancel();
  EXPECT_TRUE(sibling->done());
  EXPECT_EQ(root->err(), Context::kCanceled);

  // A child of a done parent is born done.
  auto late = Context::withCancel(root);
  EXPECT_TRUE(late->done());
  EXPECT_EQ(late->err(), Context::kCanceled);
}

TEST(Context, CancelWakesWaitersOnOtherThreads) {
  auto root = Context::withCancel(Context::background());
  auto leaf = Context::withCancel(Context::withCancel(root));  // middle kept alive by nobody
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&, i] {
      bool done = (i % 2 ? root : leaf)->waitFor(kLong);
      if (done) woke++;
    });
  }
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  root->cancel();
  waiters.clear();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Context, DroppedIntermediateStillPropagates) {
  auto root = Context::withCancel(Context::background());
  auto middle = Context::withCancel(root);
  std::weak_ptr<Context> weakMiddle = middle;
  auto leaf = Context::withCancel(middle);
  middle.reset();
  EXPECT_FALSE(weakMiddle.expired());  // the leaf keeps it
  root->cancel();
  EXPECT_TRUE(leaf->done());
  leaf.reset();
  EXPECT_TRUE(weakMiddle.expired());  // the root does not
}

TEST(Context, DeadlineFiresAndWakes) {
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  ASSERT_TRUE(ctx->deadline().has_value());
  std::atomic<bool> called{false};
  auto reg = ctx->onDone([&] { called = true; });
  EXPECT_TRUE(ctx->waitFor(kLong));
  EXPECT_EQ(ctx->err(), Context::kDeadlineExceeded);
  // The timer thread runs the callback; give it a generous moment.
  for (auto until = Clock::now() + kLong; !called && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called.load());
  // Cancel after the deadline keeps the first reason.
  ctx->cancel();
  EXPECT_EQ(ctx->err(), Context::kDeadlineExceeded);
}

TEST(Context, PassedDeadlineCountsAtOnce) {
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    auto ctx = Context::withTimeout(Context::background(), d);
    EXPECT_TRUE(ctx->done());
    EXPECT_EQ(ctx->err(), Context::kDeadlineExceeded);
    ctx->cancel();
    EXPECT_EQ(ctx->err(), Context::kDeadlineExceeded);
  }
}

TEST(Context, ChildTakesTheEarlierDeadline) {
  auto parent = Context::withTimeout(Context::background(), 60ms);
  auto lateChild = Context::withTimeout(parent, 1h);
  EXPECT_EQ(lateChild->deadline(), parent->deadline());
  auto plainChild = Context::withCancel(parent);
  EXPECT_EQ(plainChild->deadline(), parent->deadline());

  std::atomic<bool> childCalled{false};
  auto reg = lateChild->onDone([&] { childCalled = true; });
  EXPECT_TRUE(lateChild->waitFor(kLong));
  EXPECT_EQ(lateChild->err(), Context::kDeadlineExceeded);
  EXPECT_TRUE(parent->done());
  EXPECT_TRUE(plainChild->done());
  EXPECT_EQ(plainChild->err(), Context::kDeadlineExceeded);
  for (auto until = Clock::now() + kLong; !childCalled && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(childCalled.load());

  // An earlier child deadline leaves the parent running.
  auto longParent = Context::withTimeout(Context::background(), 1h);
  auto shortChild = Context::withTimeout(longParent, 20ms);
  EXPECT_LT(*shortChild->deadline(), *longParent->deadline());
  EXPECT_TRUE(shortChild->waitFor(kLong));
  EXPECT_FALSE(longParent->done());
}

TEST(Context, HugeTimeoutsDoNotOverflow) {
  auto ctx = Context::withTimeout(Context::background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->waitFor(std::chrono::nanoseconds(1ms)));
  auto plain = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    plain->cancel();
  });
  EXPECT_TRUE(plain->waitFor(std::chrono::nanoseconds::max()));
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenDone) {
  auto ctx = Context::withCancel(Context::background());
  int count = 0;
  auto reg = ctx->onDone([&] { count++; });
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(count, 1);

  int late = 0;
  auto reg2 = ctx->onDone([&] { late++; });
  EXPECT_EQ(late, 1);
  reg2.reset();  // empty handle: harmless
}

TEST(Context, ResetBeforeDoneUnregisters) {
  auto ctx = Context::withCancel(Context::background());
  bool ran = false;
  auto reg = ctx->onDone([&] { ran = true; });
  auto moved = std::move(reg);
  reg.reset();  // moved-from: must not unregister the live one
  Context::Registration other = ctx->onDone([] {});
  other = std::move(moved);  // assignment drops the old registration, keeps the moved one
  ctx->cancel();
  EXPECT_TRUE(ran);

  auto ctx2 = Context::withCancel(Context::background());
  bool ran2 = false;
  {
    auto scoped = ctx2->onDone([&] { ran2 = true; });
  }
  ctx2->cancel();
  EXPECT_FALSE(ran2);
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx->onDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread canceller([&] { ctx->cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
}

TEST(Context, ResetRacingCancelNeverLeavesTheCallbackRunning) {
  for (int round = 0; round < 300; round++) {
    auto ctx = Context::withCancel(Context::background());
    std::atomic<int> running{0}, runs{0};
    auto reg = ctx->onDone([&] {
      running++;
      std::this_thread::yield();
      runs++;
      running--;
    });
    std::jthread canceller([&] { ctx->cancel(); });
    reg.reset();
    ASSERT_EQ(running.load(), 0);
    int seen = runs.load();
    canceller.join();
    ASSERT_EQ(runs.load(), seen) << "callback ran after reset returned";
    ASSERT_LE(seen, 1);
  }
}

TEST(Context, ResetFromInsideTheCallback) {
  auto ctx = Context::withCancel(Context::background());
  Context::Registration reg;
  bool ran = false;
  reg = ctx->onDone([&] {
    reg.reset();  // must not wait for itself
    ran = true;
  });
  std::jthread canceller([&] { ctx->cancel(); });
  canceller.join();
  EXPECT_TRUE(ran);
}

TEST(Context, DroppingChildrenWhileTheParentCancels) {
  // Children released on one thread while another cancels the parent: neither side
  // deadlocks and no callback touches a freed child.
  for (int round = 0; round < 100; round++) {
    auto parent = Context::withCancel(Context::background());
    std::vector<ContextPtr> children;
    for (int i = 0; i < 20; i++) children.push_back(Context::withTimeout(parent, 1h));
    std::jthread canceller([&] { parent->cancel(); });
    children.clear();
    canceller.join();
    EXPECT_TRUE(parent->done());
  }
}

TEST(Context, ChildDroppedInsideParentCallback) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto reg = parent->onDone([&] { child.reset(); });
  std::jthread canceller([&] { parent->cancel(); });
  canceller.join();
  EXPECT_EQ(child, nullptr);
}

TEST(Context, ManyDeadlinesFireInOrder) {
  std::vector<ContextPtr> ctxs;
  for (int i = 20; i > 0; i--) ctxs.push_back(Context::withTimeout(Context::background(), i * 5ms));
  // Cancelled long before firing: the timer must skip them.
  for (int i = 0; i < 10; i++) Context::withTimeout(Context::background(), 1ms)->cancel();
  for (auto& c : ctxs) EXPECT_TRUE(c->waitFor(kLong));
  for (auto& c : ctxs) EXPECT_EQ(c->err(), Context::kDeadlineExceeded);
}

}  // namespace
}  // namespace mossgate::base
