#include "pkg/base/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline that a correct test never reaches.
SteadyTime farAway() { return Clock::now() + 30s; }

TEST(Channel, FifoAndCapacity) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_TRUE(ch.trySend("a"));
  EXPECT_EQ(ch.send("b", farAway()), ChanStatus::Ok);
  EXPECT_FALSE(ch.trySend("c"));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.tryRecv(), "a");
  auto [st, v] = ch.recv(farAway());
  EXPECT_EQ(st, ChanStatus::Ok);
  EXPECT_EQ(v, "b");
  EXPECT_EQ(ch.tryRecv(), std::nullopt);

  Channel<int> zero(0);  // raised to one slot
  EXPECT_EQ(zero.capacity(), 1u);
}

TEST(Channel, DeadlinesExpire) {
  Channel<int> ch(1);
  auto [st, v] = ch.recv(Clock::now() + 20ms);
  EXPECT_EQ(st, ChanStatus::Timeout);
  EXPECT_FALSE(v.has_value());

  ASSERT_TRUE(ch.trySend(1));
  EXPECT_EQ(ch.send(2, Clock::now() + 20ms), ChanStatus::Timeout);
  EXPECT_EQ(ch.send(2, Clock::now() - 1s), ChanStatus::Timeout);  // already past
  EXPECT_EQ(ch.size(), 1u);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.trySend(0));
  std::atomic<int> recvClosed{0}, sendClosed{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&] {
      if (empty.recv(farAway()).first == ChanStatus::Closed) recvClosed++;
    });
    threads.emplace_back([&] {
      if (full.send(1, farAway()) == ChanStatus::Closed) sendClosed++;
    });
  }
  std::this_thread::sleep_for(20ms);
  empty.close();
  full.close();
  full.close();  // idempotent
  threads.clear();
  EXPECT_EQ(recvClosed.load(), 3);
  EXPECT_EQ(sendClosed.load(), 3);
  EXPECT_TRUE(full.closed());
  EXPECT_FALSE(full.trySend(5));
  EXPECT_EQ(full.send(5, farAway()), ChanStatus::Closed);
}

TEST(Channel, QueuedValuesSurviveClose) {
  Channel<std::unique_ptr<int>> ch(3);
  ASSERT_TRUE(ch.trySend(std::make_unique<int>(1)));
  ASSERT_TRUE(ch.trySend(std::make_unique<int>(2)));
  ch.close();
  for (int want : {1, 2}) {
    auto [st, v] = ch.recv(farAway());
    ASSERT_EQ(st, ChanStatus::Ok);
    EXPECT_EQ(**v, want);
  }
  auto [st, v] = ch.recv(farAway());
  EXPECT_EQ(st, ChanStatus::Closed);
}

TEST(Channel, ContextWakesBlockedCalls) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.trySend(0));
  auto ctx = Context::withCancel(Context::background());
  ChanStatus recvSt = ChanStatus::Ok, sendSt = ChanStatus::Ok;
  {
    std::jthread r([&] { recvSt = empty.recv(farAway(), ctx).first; });
    std::jthread s([&] { sendSt = full.send(1, farAway(), ctx); });
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  }
  EXPECT_EQ(recvSt, ChanStatus::Cancelled);
  EXPECT_EQ(sendSt, ChanStatus::Cancelled);

  // A done context refuses at once; queued values still come first.
  EXPECT_EQ(empty.recv(farAway(), ctx).first, ChanStatus::Cancelled);
  EXPECT_EQ(full.recv(farAway(), ctx).first, ChanStatus::Ok);
}

TEST(Channel, ContextDeadlineEarlierThanCallDeadline) {
  Channel<int> ch(1);
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto start = Clock::now();
  EXPECT_EQ(ch.recv(farAway(), ctx).first, ChanStatus::Cancelled);
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(Channel, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  Channel<int> ch(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&] {
      for (;;) {
        auto [st, v] = ch.recv(farAway());
        if (st != ChanStatus::Ok) return;
        EXPECT_LE(ch.size(), ch.capacity());
        sum += *v;
        count++;
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; p++) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; i++) ASSERT_EQ(ch.send(i, farAway()), ChanStatus::Ok);
      });
    }
  }
  ch.close();
  consumers.clear();
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), long(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Channel, CancelRacingReceiversLeavesNoDanglingWatch) {
  // Each recv registers a wake-up on the context; a cancel running while the recv
  // returns must not touch a channel that has gone.
  for (int round = 0; round < 200; round++) {
    auto ctx = Context::withCancel(Context::background());
    auto ch = std::make_unique<Channel<int>>(1);
    std::jthread canceller([&] { ctx->cancel(); });
    ch->recv(Clock::now() + 1ms, ctx);
    ch.reset();
  }
}

}  // namespace
}  // namespace mossgate::base
