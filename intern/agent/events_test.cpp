/*
 * Checks the event queue's limits, timeouts and delivery per account, and the silence when no
 * desktop program runs. Tests with a fake clock start polls on other threads, move the clock and
 * then call Poke, because a sleeping waiter does not notice that the clock moved. Those on
 * GetEventQueue share it with the whole process and drain it first; the others build their own
 * queue.
 */
#include "intern/agent/events.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"

namespace palvenor::agent {
namespace {

using namespace std::chrono_literals;

// A wait of 0s still takes a queued event, since the queue is looked at before the deadline. The
// last Wait shows that the dropped third event left nothing behind.
TEST(EventQueueTest, TwoSlotsAndSendersNeverBlock) {
  EventQueue q(2);
  EXPECT_TRUE(q.Queue({"sync_complete"}));
  EXPECT_TRUE(q.Queue({"vdev_changed"}));
  EXPECT_FALSE(q.Queue({"sync_complete"}));  // dropped
  EXPECT_EQ(q.Wait(0s)->Type, "sync_complete");
  EXPECT_EQ(q.Wait(0s)->Type, "vdev_changed");
  EXPECT_FALSE(q.Wait(0s));
}

// Empties the process's event queue of what earlier tests queued.
void DrainEvents() {
  while (GetEventQueue().size() > 0) (void)GetEventQueue().Wait(0s);
}

// A leftover event would end the poll with its own type instead of "timeout", hence the drain.
TEST(EventQueueTest, TimeoutFollowsTheProcessClock) {
  DrainEvents();
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'000'000));
  SetClock(clock);
  EventQueue& q = GetEventQueue();
  auto waiter = std::async(std::launch::async, [] { return WaitForEvent(); });
  // These 100 ms also let the waiter fix its deadline, 1'000'015 on the fake clock, before the
  // clock moves. At 14 s one second is left; at 15 s nothing is, and the poll ends.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);  // real time alone does not end it
  clock->Advance(14s);
  q.Poke();
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  clock->Advance(1s);
  q.Poke();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "timeout");
  SetClock(nullptr);
}

TEST(EventQueueTest, OneEventGoesToOneOfTwoPollers) {
  DrainEvents();
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'000'000));
  SetClock(clock);
  auto a = std::async(std::launch::async, [] { return WaitForEvent(); });
  auto b = std::async(std::launch::async, [] { return WaitForEvent(); });
  // Gives both polls time to start. Which of them takes the event is up to the scheduler, so
  // either outcome passes.
  std::this_thread::sleep_for(50ms);
  QueueEvent("sync_complete");
  std::this_thread::sleep_for(100ms);
  // Ends the losing poll without 15 s of real waiting.
  clock->Advance(15s);
  GetEventQueue().Poke();
  std::string ra = a.get(), rb = b.get();
  EXPECT_TRUE((ra == "sync_complete" && rb == "timeout") || (ra == "timeout" && rb == "sync_complete"))
      << ra << " " << rb;
  SetClock(nullptr);
}

TEST(EventQueueTest, EveryPollingAccountGetsEveryEvent) {
  EventQueue q(2);
  // The desktop user polls first; another account joins later.
  auto desktop = std::async(std::launch::async, [&] { return q.WaitFor(1000, 5s); });
  auto other = std::async(std::launch::async, [&] { return q.WaitFor(65534, 5s); });
  // Both accounts must be registered before the event is queued: an account that joins later gets
  // no copy of an event already handed to another.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(q.Queue({"sync_complete"}));
  auto a = desktop.get();
  auto b = other.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Type, "sync_complete");
  EXPECT_EQ(b->Type, "sync_complete");
  // An account that polls again and again takes only its own events: the
  // desktop user's next event still waits for it.
  EXPECT_TRUE(q.Queue({"vdev_changed"}));
  EXPECT_EQ(q.WaitFor(65534, 0s)->Type, "vdev_changed");
  EXPECT_FALSE(q.WaitFor(65534, 0s));
  auto mine = q.WaitFor(1000, 0s);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Type, "vdev_changed");
  // Each account's queue holds two; a third event is dropped for it only.
  for (const char* t : {"a", "b", "c"}) q.Queue({t});
  EXPECT_EQ(q.WaitFor(1000, 0s)->Type, "a");
  EXPECT_EQ(q.WaitFor(1000, 0s)->Type, "b");
  // Events "a" and "b" filled this account's two places, so "c" found no room.
  EXPECT_FALSE(q.WaitFor(1000, 0s));
}

// With no account known the event sits in the shared queue, and the first WaitFor moves it to
// account 1000 before looking for one to return.
TEST(EventQueueTest, EventsBeforeAnyPollGoToTheFirstAccount) {
  EventQueue q(2);
  EXPECT_TRUE(q.Queue({"sync_complete"}));
  auto e = q.WaitFor(1000, 0s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "sync_complete");
}

TEST(NotifyUITest, AbsentDesktopProgramIsSilent) {
  std::vector<std::string> lines;
  logging::UpdateSettings("debug", {});
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  NotifyUIofChange([]() -> Status { return Fail("dial unix /tmp/palvenor-client.sock: connect: no such file or directory"); });
  // The capitals show that the match ignores case.
  NotifyUIofChange([]() -> Status { return Fail("dial unix x: Connection Refused"); });
  EXPECT_TRUE(lines.empty());
  NotifyUIofChange([]() -> Status { return Fail("Palvenor is not ready. Please wait a moment and try again"); });
  // The sink refers to the local lines, so it is removed before the test returns.
  logging::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), " [D] daemon - sync - Palvenor is not ready. Please wait a moment and try again\n");
}

}  // namespace
}  // namespace palvenor::agent
