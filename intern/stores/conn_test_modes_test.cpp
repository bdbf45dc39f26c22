/*
 * Drives the test mode manager mostly with fake timers and a fixture clock: a test moves the clock
 * past an expiry and then fires the pending timer as a separate step. This makes delays exact and
 * lets a test look at an expired mode before its clean-up has run. Two tests use real timers and
 * wait on a future for the restoration callback.
 */
#include "intern/stores/conn_test_modes.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "intern/stores/test_support.h"

namespace palvenor::stores {
namespace {

using namespace std::chrono_literals;

class TestModesTest : public ::testing::Test {
 protected:
  testing::ClockFixture clock;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  // Declared last, so the manager is destroyed before the timers and the clock it uses.
  TestModeManager m{timers};

  // Fires the next timer on another thread and waits at most 5 s, so that a
  // clean-up that deadlocks fails the test instead of hanging it.
  bool FireWithin5s() {
    auto f = std::async(std::launch::async, [&] { return timers->FireNext(); });
    if (f.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "clean-up did not finish (deadlock?)";
      // Returning would not help: the destructor of a std::async future waits for its thread,
      // which would hang on the deadlock.
      std::abort();
    }
    return f.get();
  }
};

// The modes end at 30 s and 60 s, and only the first has a routing state. One timer serves both,
// and its clean-up arms the next.
TEST_F(TestModesTest, TwoModesArmOneTimerAndExpiryRestoresOutsideTheLock) {
  RoutingStates handed;
  bool callback_could_reenter = false;
  m.SetOnTestModesExpired([&](const RoutingStates& expired) {
    handed = expired;
    // Calling back in only works when the lock is released.
    callback_could_reenter = !m.IsInTestMode("p1.net") && m.IsInTestMode("p2.net");
  });
  m.SetTestMode("p1.net", "direct", 30, "guid-a");
  m.SetTestMode("p2.net", "local", 60, "guid-b");
  m.StoreRoutingState("p1.net", "direct");
  ASSERT_EQ(timers->pending().size(), 1u);
  EXPECT_EQ(timers->pending()[0].delay, 30s);
  EXPECT_EQ(m.NextCleanup(), clock.now().Add(30s));

  clock.clock().Advance(31s);
  // False even before the clean-up runs, because IsInTestMode compares the expiry with the clock
  // itself.
  EXPECT_FALSE(m.IsInTestMode("p1.net"));
  ASSERT_TRUE(FireWithin5s());
  ASSERT_EQ(handed.size(), 1u);
  // StoreRoutingState takes only the test type; Relayed is what it records for every peer.
  EXPECT_EQ(handed.at("p1.net"), (TestModeRoutingState{"direct", ConnectionState::Relayed}));
  EXPECT_TRUE(callback_could_reenter);
  // A new timer for the second mode, 29 s ahead of the fake now.
  ASSERT_EQ(timers->pending().size(), 1u);
  EXPECT_EQ(timers->pending()[0].delay, 29s);
  EXPECT_EQ(m.ModeCount(), 1u);
}

// Without a stored routing state the expired map stays empty, so Cleanup returns before the
// summary line and the callback. The mode itself is still removed and logged.
TEST_F(TestModesTest, ExpiryWithoutRoutingStateIsSilent) {
  testing::LogCapture log;
  int calls = 0;
  m.SetOnTestModesExpired([&](const RoutingStates&) { ++calls; });
  m.SetTestMode("p1.net", "direct", 10, "g");
  clock.clock().Advance(11s);
  ASSERT_TRUE(FireWithin5s());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(log.Has("Cleaned up"));
  EXPECT_TRUE(log.Has("Test mode expired for peer p1.net (type: direct)"));
  EXPECT_TRUE(timers->pending().empty());
}

TEST_F(TestModesTest, NoRestoreFunctionWarns) {
  testing::LogCapture log;
  m.SetTestMode("p1.net", "direct", 10, "g");
  m.StoreRoutingState("p1.net", "direct");
  clock.clock().Advance(11s);
  ASSERT_TRUE(FireWithin5s());
  EXPECT_TRUE(log.Has("Cleaned up 1 expired test modes, 0 remaining"));
  EXPECT_TRUE(log.Has("[W] daemon - No restoration function registered - expired test modes not restored"));
}

// The expiries are 30, 90 and 5 s. 90 is later than the armed 30, so the timer stays; 5 is
// earlier, so it is cancelled and a second one armed.
TEST_F(TestModesTest, LaterModeKeepsTimerEarlierReplacesIt) {
  m.SetTestMode("p1.net", "direct", 30, "g");
  auto first = timers->pending();
  m.SetTestMode("p2.net", "direct", 90, "g");
  EXPECT_EQ(timers->armed_count(), 1);
  ASSERT_EQ(timers->pending().size(), 1u);
  EXPECT_EQ(timers->pending()[0].id, first[0].id);

  m.SetTestMode("p3.net", "direct", 5, "g");
  EXPECT_EQ(timers->armed_count(), 2);
  ASSERT_EQ(timers->pending().size(), 1u);
  EXPECT_EQ(timers->pending()[0].delay, 5s);
}

TEST_F(TestModesTest, ClearAndShutdown) {
  // An unknown peer returns before any re-arming, so no timer is touched.
  EXPECT_FALSE(m.ClearTestMode("nobody"));
  EXPECT_EQ(timers->armed_count(), 0);
  m.SetTestMode("p1.net", "direct", 30, "guid-req");
  auto mode = m.GetTestMode("p1.net");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->RequestedBy, "guid-req");
  EXPECT_EQ(mode->ExpiresAt, clock.now().Add(30s));
  EXPECT_EQ(mode->Duration, 30);
  EXPECT_TRUE(mode->IsActive);
  EXPECT_EQ(mode->TimeRemaining(), 30s);

  EXPECT_TRUE(m.ClearTestMode("p1.net"));
  EXPECT_TRUE(timers->pending().empty());  // no mode left, no timer

  m.SetTestMode("p1.net", "direct", 30, "g");
  // ClearAll doesn't re-arm, unlike ClearTestMode, so the timer outlives the modes until Shutdown
  // cancels it.
  m.ClearAll();
  EXPECT_EQ(m.ModeCount(), 0u);
  EXPECT_EQ(timers->pending().size(), 1u);  // stays armed
  testing::LogCapture log;
  m.Shutdown();
  EXPECT_TRUE(timers->pending().empty());
  EXPECT_FALSE(m.NextCleanup());
  EXPECT_TRUE(log.Has("daemon - Test mode manager shutdown"));
}

TEST_F(TestModesTest, ExpiredModeRemainingTimeIsZero) {
  m.SetTestMode("p1.net", "direct", 10, "g");
  // This is a copy, so it can still be asked after the manager stops returning the mode. Ten
  // seconds past the expiry it reports zero, not a negative time.
  auto mode = *m.GetTestMode("p1.net");
  clock.clock().Advance(20s);
  EXPECT_TRUE(mode.IsExpired());
  EXPECT_EQ(mode.TimeRemaining(), Duration::zero());
  EXPECT_FALSE(m.GetTestMode("p1.net"));
}

TEST(TestModesRealTimer, ZeroLengthModeCleansUpAtOnce) {
  testing::ClockFixture clock;
  TestModeManager m;
  std::promise<RoutingStates> got;
  m.SetOnTestModesExpired([&](const RoutingStates& expired) { got.set_value(expired); });
  // Stored before the mode is set: with zero seconds the clean-up may run as soon as SetTestMode
  // releases the lock. Without a routing state by then, the callback would not be called and the
  // wait would time out.
  m.StoreRoutingState("p1.net", "direct");
  m.SetTestMode("p1.net", "direct", 0, "g");
  EXPECT_FALSE(m.IsInTestMode("p1.net"));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto expired = f.get();
  EXPECT_EQ(expired.count("p1.net"), 1u);
  // Holds once the callback has run, because Cleanup removes the modes before calling it.
  EXPECT_EQ(m.ModeCount(), 0u);
}

TEST(TestModesRealTimer, RealTimerFires) {
  TestModeManager m;
  std::promise<void> got;
  m.SetOnTestModesExpired([&](const RoutingStates&) { got.set_value(); });
  // The one-second length leaves time to store the routing state afterwards, which the callback
  // depends on.
  m.SetTestMode("p1.net", "direct", 1, "g");
  m.StoreRoutingState("p1.net", "direct");
  auto f = got.get_future();
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

// Cuts at the first dot, so "abc.net.x" gives "abc" and not "abc.net"; without a dot the whole id
// is kept.
TEST(ShortNodeIDText, Cases) {
  EXPECT_EQ(ShortNodeID("abc.net.x"), "abc");
  EXPECT_EQ(ShortNodeID("abc"), "abc");
  EXPECT_EQ(ShortNodeID(""), "unknown");
}

}  // namespace
}  // namespace palvenor::stores
