// Probe waiters: results reach the waiter of their nonce, or the unmatched
// handler.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/connproxy/probe_waiters.h"

namespace palvenor::connproxy {
namespace {

using namespace std::chrono_literals;

// Fills the whole nonce with one byte, so different arguments give different map keys.
ProbeNonce Nonce(uint8_t b) {
  ProbeNonce n{};
  n.fill(b);
  return n;
}

ProbeResult Result(uint8_t b, std::string guid = "g") {
  return ProbeResult{"127.0.0.1:1", Nonce(b), std::move(guid), Duration(5ms), true, true};
}

// Runs the real dispatcher loop on its own thread and collects what reaches the unmatched handler.
struct Dispatcher {
  Dispatcher() {
    waiters = ProbeWaiters::Make([this](const ProbeResult& r) {
      std::lock_guard lock(mu);
      unmatched.push_back(r);
    });
    // Started last, once waiters is set, because the thread uses it at once.
    thread = std::thread([this] { waiters->Run(queue); });
  }
  ~Dispatcher() {
    // Must come before the join: closing is what makes Run return.
    queue.Close();
    thread.join();
  }
  // Returns a copy made under the lock, as the dispatcher thread may be appending at the same
  // time.
  std::vector<ProbeResult> Unmatched() {
    std::lock_guard lock(mu);
    return unmatched;
  }
  ProbeResultQueue queue{16};
  std::shared_ptr<ProbeWaiters> waiters;
  std::mutex mu;
  std::vector<ProbeResult> unmatched;
  std::thread thread;
};

// Polls for up to about 2 s (200 times 10 ms), then checks a last time.
bool Eventually(auto cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

TEST(ProbeWaiters, ResultReachesItsWaiterOthersGoUnmatched) {
  Dispatcher d;
  auto w1 = d.waiters->Register(Nonce(1));
  auto w2 = d.waiters->Register(Nonce(2));
  // Queued ahead of the awaited result, so the dispatcher must get past a stranger without
  // stalling or handing it to w2.
  ASSERT_TRUE(d.queue.TryPush(Result(3, "stranger")));  // nobody waits for 3
  ASSERT_TRUE(d.queue.TryPush(Result(2, "two")));
  auto [r2, ok2] = w2.Wait(2s);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(r2.guid, "two");
  EXPECT_EQ(r2.rtt, Duration(5ms));
  ASSERT_TRUE(Eventually([&] { return d.Unmatched().size() == 1; }));
  EXPECT_EQ(d.Unmatched()[0].guid, "stranger");
  EXPECT_EQ(d.waiters->Pending(), 1u);  // w1 still registered
  w1.Cancel();
  w1.Cancel();
  EXPECT_EQ(d.waiters->Pending(), 0u);
}

TEST(ProbeWaiters, LateResultAfterTimeoutGoesUnmatched) {
  Dispatcher d;
  auto w = d.waiters->Register(Nonce(7));
  // The timeout itself cancels the registration, which is why the late result below finds no
  // waiter.
  auto [r, ok] = w.Wait(20ms);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(r.guid.empty());
  EXPECT_EQ(d.waiters->Pending(), 0u);
  ASSERT_TRUE(d.queue.TryPush(Result(7, "late")));
  ASSERT_TRUE(Eventually([&] { return d.Unmatched().size() == 1; }));
  EXPECT_EQ(d.Unmatched()[0].guid, "late");
}

TEST(ProbeWaiters, ReRegisterReplacesAndOldCancelKeepsNew) {
  auto waiters = ProbeWaiters::Make(nullptr);
  auto old_w = waiters->Register(Nonce(4));
  auto new_w = waiters->Register(Nonce(4));
  old_w.Cancel();  // must not remove the newer registration
  // Called directly on this thread, so the slot is already filled when Wait starts and 10 ms is
  // ample.
  waiters->Dispatch(Result(4, "x"));
  auto [r, ok] = new_w.Wait(10ms);
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.guid, "x");
  waiters->Dispatch(Result(5));  // no handler: dropped, nothing blocks
}

TEST(ProbeResultQueue, BoundedAndClosable) {
  ProbeResultQueue q(2);
  EXPECT_TRUE(q.TryPush(Result(1)));
  EXPECT_TRUE(q.TryPush(Result(2)));
  EXPECT_FALSE(q.TryPush(Result(3)));
  // The two results stay readable after closing, and the third Pop returns at once instead of
  // blocking.
  q.Close();
  EXPECT_FALSE(q.TryPush(Result(4)));
  EXPECT_EQ(q.Pop()->nonce, Nonce(1));
  EXPECT_EQ(q.Pop()->nonce, Nonce(2));
  EXPECT_FALSE(q.Pop());
}

}  // namespace
}  // namespace palvenor::connproxy
