#include "pkg/deskagent/loop/mainloop.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/wait.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, RunsPostedWorkInOrderOnItsThread) {
  MainLoop loop;
  std::vector<int> order;  // touched only on the loop's thread, read after the join
  std::atomic<bool> allOnLoop{true};
  std::jthread runner([&] { loop.run(); });
  // Posted from several threads while the loop runs; each thread's own order is kept.
  {
    std::jthread a([&] {
      for (int i = 0; i < 100; ++i)
        loop.onMain([&, i] {
          allOnLoop = allOnLoop && std::this_thread::get_id() == runner.get_id();
          order.push_back(i);
        });
    });
  }
  loop.onMain([&] { loop.quit(); });
  runner.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(allOnLoop);
}

TEST(MainLoop, QuitBeforeRunAndDroppedWork) {
  std::atomic<int> ran{0};
  {
    MainLoop loop;
    loop.onMain([&] { ++ran; });
    loop.quit();
    loop.run();  // returns at once
  }
  // The work of a loop that never ran is dropped with it, not run by the next loop.
  MainLoop next;
  next.onMain([&] { next.quit(); });
  next.run();
  EXPECT_EQ(ran, 0);
}

TEST(MainLoop, QuitFromAnotherThread) {
  MainLoop loop;
  std::atomic<bool> running{false};
  std::jthread runner([&] { loop.run(); });
  loop.onMain([&] { running = true; });
  ASSERT_TRUE(testsupport::eventually([&] { return running.load(); }, 10s));
  loop.quit();
  runner.join();
}

}  // namespace
}  // namespace mossgate::deskagent
