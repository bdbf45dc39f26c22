#include "intern/common/worker_pool.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

namespace palvenor {
namespace {

TEST(WorkerPool, ABurstUsesAtMostItsWorkersAndRefusesBeyondTheQueue) {
  WorkerPool pool(3, 5);
  std::latch release(1);
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    if (pool.TrySubmit([&] {
          release.wait();
          ++ran;
        })) {
      ++accepted;
    }
  }
  // Three run (or are about to), five wait; the rest was refused.
  EXPECT_LE(accepted, 3 + 5 + 3);
  EXPECT_GE(accepted, 5);
  EXPECT_LE(pool.Threads(), 3u);
  release.count_down();
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), accepted);
  // Room again once the burst is done.
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), accepted + 1);
  EXPECT_LE(pool.Threads(), 3u);
}

TEST(WorkerPool, StopDropsQueuedWorkAndStopsRunningWork) {
  std::atomic<int> ran{0};
  std::atomic<bool> saw_stop{false};
  std::latch started(1);
  {
    WorkerPool pool(1, 10);
    ASSERT_TRUE(pool.TrySubmit(WorkerPool::Task([&](std::stop_token st) {
      started.count_down();
      while (!st.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    })));
    started.wait();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
    pool.Stop();
    EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
  }
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace palvenor
