#include "intern/common/worker_pool.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intern/common/thread_name.h"
#include "intern/testutil/thread_count.h"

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

TEST(WorkerPool, RunEachRunsEveryJobAndStartsNoThreadPerRound) {
  if (!testutil::ThreadCountingWorks()) GTEST_SKIP() << "thread creations cannot be counted in this build";
  const uint64_t before = testutil::ThreadCreations();
  WorkerPool pool(4, 16);
  // The pool starts a worker only when none is waiting, so how many of its
  // four start in which round depends on timing; across all rounds together
  // it starts at most its four, never one per round.
  std::vector<int> seen(10, 0);
  for (int round = 0; round < 21; ++round) {
    RunEach(pool, seen.size(), [&](size_t i) { seen[i] += 1; });
  }
  EXPECT_LE(testutil::ThreadCreations() - before, 4u);
  EXPECT_LE(pool.Threads(), 4u);
  for (int n : seen) EXPECT_EQ(n, 21);
}

// A pool left with one idle worker still runs a later burst on as many
// workers as it has jobs: jobs that each wait for all the others to start
// finish only when they all run at once.
TEST(WorkerPool, AnIdleWorkerDoesNotHoldBackNewThreadsForABurst) {
  WorkerPool pool(8, 8, "burst");
  RunEach(pool, 1, [](size_t) {});
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  bool all = true;
  RunEach(pool, 8, [&](size_t) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return started == 8; })) all = false;
  });
  EXPECT_TRUE(all) << "the 8 jobs did not run at once";
  EXPECT_EQ(pool.Threads(), 8u);
}

TEST(WorkerPool, RunEachRunsRefusedJobsOnTheCallerAndEndsWhenThePoolStops) {
  // A full queue: the jobs it refuses run on the calling thread.
  WorkerPool small(1, 1);
  std::mutex mu;
  std::vector<size_t> done;
  RunEach(small, 6, [&](size_t i) {
    std::lock_guard lock(mu);
    done.push_back(i);
  });
  EXPECT_EQ(done.size(), 6u);
  // A stopped pool refuses everything; RunEach still runs each job once.
  WorkerPool stopped(2, 8);
  stopped.Stop();
  std::atomic<int> ran{0};
  RunEach(stopped, 5, [&](size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPool, ShortJobsReuseTheirThreads) {
  if (!testutil::ThreadCountingWorks()) GTEST_SKIP() << "thread creations cannot be counted in this build";
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(RunShortJob([&] { ++ran; }));
  ShortJobs().WaitIdle();
  const uint64_t warmed = testutil::ThreadCreations();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(RunShortJob([&] { ++ran; }));
    ShortJobs().WaitIdle();
  }
  EXPECT_EQ(testutil::ThreadCreations(), warmed);
  EXPECT_EQ(ran.load(), 58);
}

// The pool's threads carry its name in the thread list; the name is cut to
// the kernel's 15 characters.
TEST(WorkerPool, WorkersCarryThePoolsName) {
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const Case& c : {Case{"peer-tests", "peer-tests"}, Case{"a-very-long-pool-name", "a-very-long-poo"}}) {
    WorkerPool pool(2, 4, c.name);
    std::mutex mu;
    std::vector<std::string> seen;
    RunEach(pool, 4, [&](size_t) {
      std::lock_guard lock(mu);
      seen.push_back(ThreadName());
    });
    ASSERT_EQ(seen.size(), 4u);
    // RunEach may run a refused job on the caller; every job a worker ran
    // carries the name, and at least one ran on a worker.
    size_t named = 0;
    for (const auto& s : seen) named += s == c.shown ? 1 : 0;
    EXPECT_GE(named, 1u) << c.name;
    for (const auto& s : seen) EXPECT_TRUE(s == c.shown || s == ThreadName()) << s;
  }
}

TEST(ThreadName, SetsAndCutsTheCallingThreadsName) {
  std::thread([] {
    SetThreadName("store-saver");
    EXPECT_EQ(ThreadName(), "store-saver");
    SetThreadName("sixteen-chars-xx");
    EXPECT_EQ(ThreadName(), "sixteen-chars-x");
  }).join();
}

}  // namespace
}  // namespace palvenor
