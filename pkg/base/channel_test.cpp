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

// Producers and consumers all at once: every value arrives exactly once.
void manyProducersAndConsumers(std::size_t capacity) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  Channel<int> ch(capacity);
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
  for (std::size_t capacity : {8, 0}) {
    SCOPED_TRACE(capacity);
    manyProducersAndConsumers(capacity);
  }
}

TEST(Channel, RendezvousCompletesOnlyWhenBothSidesAreThere) {
  Channel<std::string> ch(0);
  EXPECT_EQ(ch.capacity(), 0u);
  // Nobody on the other side: nothing is queued and nothing waits.
  EXPECT_FALSE(ch.trySend("lost"));
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
  EXPECT_EQ(ch.send("late", Clock::now() + 20ms), ChanStatus::Timeout);
  EXPECT_EQ(ch.tryRecv(), std::nullopt) << "a sender that gave up took its value back";
  EXPECT_EQ(ch.recv(Clock::now() + 20ms).first, ChanStatus::Timeout);
  EXPECT_FALSE(ch.trySend("early")) << "a receiver that gave up still took a value";
  EXPECT_EQ(ch.size(), 0u);

  // A send waits for its receiver.
  std::atomic<bool> sent{false};
  {
    std::jthread sender([&] {
      EXPECT_EQ(ch.send("hello", farAway()), ChanStatus::Ok);
      sent = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sent.load()) << "the send completed without a receiver";
    EXPECT_EQ(ch.size(), 0u);
    auto [st, v] = ch.recv(farAway());
    EXPECT_EQ(st, ChanStatus::Ok);
    EXPECT_EQ(v, "hello");
  }
  EXPECT_TRUE(sent.load());

  // A waiting receiver can be served without blocking, and by tryRecv's counterpart.
  {
    std::optional<std::string> got;
    std::jthread receiver([&] { got = ch.recv(farAway()).second; });
    const auto end = Clock::now() + 10s;
    while (!ch.trySend("quick") && Clock::now() < end) std::this_thread::sleep_for(1ms);
    receiver.join();
    EXPECT_EQ(got, "quick");
  }
  {
    std::jthread sender([&] { EXPECT_EQ(ch.send("polled", farAway()), ChanStatus::Ok); });
    std::optional<std::string> got;
    const auto end = Clock::now() + 10s;
    while (!(got = ch.tryRecv()) && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(got, "polled");
  }
}

TEST(Channel, RendezvousWaitersGiveUp) {
  // Cancelled and closed senders withdraw their values; receivers see the same reasons.
  Channel<int> ch(0);
  auto ctx = Context::withCancel(Context::background());
  ChanStatus sendSt = ChanStatus::Ok, recvSt = ChanStatus::Ok;
  {
    std::jthread s([&] { sendSt = ch.send(1, farAway(), ctx); });
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  }
  EXPECT_EQ(sendSt, ChanStatus::Cancelled);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
  {
    std::jthread r([&] { recvSt = ch.recv(farAway(), ctx).first; });
  }
  EXPECT_EQ(recvSt, ChanStatus::Cancelled);
  EXPECT_FALSE(ch.trySend(2)) << "a receiver that gave up still took a value";

  // A receiver that finds a sender waiting takes its value even with a done context.
  {
    std::jthread s([&] { sendSt = ch.send(3, farAway()); });
    std::optional<int> got;
    const auto end = Clock::now() + 10s;
    while (!(got = ch.recv(farAway(), ctx).second) && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(got, 3);
  }
  EXPECT_EQ(sendSt, ChanStatus::Ok);

  {
    std::jthread s([&] { sendSt = ch.send(4, farAway()); });
    std::this_thread::sleep_for(20ms);
    ch.close();
  }
  EXPECT_EQ(sendSt, ChanStatus::Closed);
  EXPECT_EQ(ch.recv(farAway()).first, ChanStatus::Closed);
  EXPECT_EQ(ch.send(5, farAway()), ChanStatus::Closed);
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
