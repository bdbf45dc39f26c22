#include "intern/agent/sync_loop.h"

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/agent/events.h"
#include "intern/agent/task_running.h"
#include "intern/logging/logging.h"

namespace palvenor::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// A waiter on a fake steady clock: every wait lets the timer fire (the
// clock jumps to the deadline) unless a scripted wake comes first; it
// records each armed delay.
class FakeWaiter : public LoopWaiter {
 public:
  SteadyTime Now() override { return now_; }
  Wake Wait(SteadyTime deadline) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - now_).count());
    if (!script.empty()) {
      Wake w = script.front();
      script.pop_front();
      return w;
    }
    if (static_cast<int>(waits.size()) > max_waits) return Wake::kExit;
    now_ = deadline;
    return Wake::kTimer;
  }
  std::vector<long long> waits;
  std::deque<Wake> script;
  int max_waits = 100;

 private:
  SteadyTime now_{};
};

TEST(SyncLoopTest, BackOffSequences) {
  struct Case {
    long long interval;
    std::vector<long long> waits;  // armed delays: after the first pass, then after each failure
  };
  const Case cases[] = {
      {60, {15, 3, 6, 12, 24, 48, 60, 60, 60}},
      {30, {15, 3, 6, 12, 24, 30, 30, 30, 30}},
  };
  for (const auto& c : cases) {
    FakeWaiter waiter;
    waiter.max_waits = 8;
    int passes = 0;
    // The first pass fails too: it must not start the back-off.
    RunSyncLoop(waiter, std::chrono::seconds(c.interval), [&]() -> Status {
      ++passes;
      return Fail("sync - no Internet - waiting");
    });
    EXPECT_THAT(waiter.waits, ElementsAreArray(c.waits)) << "interval " << c.interval;
    EXPECT_EQ(passes, 9);
  }
}

TEST(SyncLoopTest, SuccessResetsTheBackOff) {
  FakeWaiter waiter;
  waiter.max_waits = 7;
  int pass = 0;
  // ok, fail, fail, ok, fail, ok, ok...
  const bool results[] = {true, false, false, true, false, true, true, true};
  RunSyncLoop(waiter, 60s, [&]() -> Status {
    bool ok = results[pass++];
    if (ok) return {};
    return Fail("sync - failed");
  });
  EXPECT_THAT(waiter.waits, ElementsAreArray({15, 3, 6, 60, 3, 60, 60, 60}));
}

TEST(SyncLoopTest, IntervalOfZeroOrLessMeansSixty) {
  EXPECT_EQ(SyncIntervalFromSeconds(0), 60s);
  EXPECT_EQ(SyncIntervalFromSeconds(-5), 60s);
  EXPECT_EQ(SyncIntervalFromSeconds(120), 120s);
  FakeWaiter waiter;
  waiter.max_waits = 3;
  RunSyncLoop(waiter, 0s, []() -> Status { return {}; });
  EXPECT_THAT(waiter.waits, ElementsAreArray({15, 60, 60, 60}));
}

TEST(SyncLoopTest, RequestsDuringAPassGiveExactlyOneMorePass) {
  ProgramChannels channels;
  std::atomic<int> passes{0};
  std::promise<void> second_started;
  std::promise<void> release_second;
  auto release = release_second.get_future().share();
  std::thread loop([&] {
    RunSyncLoop(channels, 1h, [&]() -> Status {
      int n = ++passes;
      if (n == 2) {
        second_started.set_value();
        release.wait();
      }
      return {};
    });
  });
  // Pass 1 runs at once; ask for pass 2 (the timer is 15 s away).
  while (passes.load() < 1) std::this_thread::sleep_for(1ms);
  channels.RequestSync();
  second_started.get_future().wait();
  // Three requests while pass 2 runs.
  channels.RequestSync();
  channels.RequestSync();
  channels.RequestSync();
  release_second.set_value();
  for (int i = 0; i < 200 && passes.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // time for a wrong fourth pass to show
  channels.CloseExit();
  loop.join();
  EXPECT_EQ(passes.load(), 3);
}

TEST(SyncLoopTest, StopDuringBackOffEndsAtOnce) {
  ProgramChannels channels;
  std::atomic<int> passes{0};
  std::thread loop([&] {
    RunSyncLoop(channels, 1h, [&]() -> Status {
      ++passes;
      return Fail("sync - failed");
    });
  });
  while (passes.load() < 1) std::this_thread::sleep_for(1ms);
  channels.RequestSync();  // pass 2 fails: the loop now backs off 3 s
  while (passes.load() < 2) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  channels.CloseExit();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(passes.load(), 2);
}

// Empties the process's event queue of what earlier tests queued (it holds
// two events; a full queue drops the next).
void DrainEvents() {
  while (GetEventQueue().size() > 0) (void)GetEventQueue().Wait(0s);
}

TEST(RunSyncTaskTest, DirectRunDuringAPassIsSkipped) {
  DrainEvents();
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::thread running([&] {
    (void)RunSyncTask([&]() -> Status {
      started.set_value();
      release_f.wait();
      return {};
    });
  });
  started.get_future().wait();
  size_t events_before = GetEventQueue().size();
  bool ran = false;
  auto st = RunSyncTask([&]() -> Status {
    ran = true;
    return Fail("x");
  });
  EXPECT_TRUE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(GetEventQueue().size(), events_before);
  release.set_value();
  running.join();
  EXPECT_EQ(GetEventQueue().size(), events_before + 1);  // the pass that ran queued its event
  EXPECT_FALSE(SyncRunning().Get());
}

TEST(RunSyncTaskTest, ExceptionIsCaughtAndLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  size_t events_before = GetEventQueue().size();
  auto st = RunSyncTask([]() -> Status { throw std::runtime_error("boom"); });
  logging::SetSink(nullptr);
  EXPECT_TRUE(st);
  EXPECT_FALSE(SyncRunning().Get());
  EXPECT_EQ(GetEventQueue().size(), events_before);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), " [E] sync - PANIC RECOVERED in RunSyncTask: boom\n");
  EXPECT_TRUE(lines[1].substr(24).starts_with(" [E] sync - Stack trace: "));
}

TEST(RunSyncTaskTest, ErrorIsReturnedAndEventQueued) {
  DrainEvents();
  auto st = RunSyncTask([]() -> Status { return Fail("sync - no hub servers"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sync - no hub servers");
  EXPECT_EQ(WaitForEvent(), "sync_complete");
}

}  // namespace
}  // namespace palvenor::agent
