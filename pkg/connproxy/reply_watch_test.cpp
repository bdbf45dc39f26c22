// The data-path tasks' poll for answers: when it polls, when it wakes a
// sleeping task, and how its window follows the answers' delays.
#include "pkg/connproxy/reply_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace palvenor::connproxy {
namespace {

constexpr int64_t kUs = 1000;

constexpr int64_t kMs = 1000 * kUs;

class ReplyWatchTest : public ::testing::Test {
 protected:
  ~ReplyWatchTest() override { ::close(fd_); }
  // Whether an Expect wrote the eventfd since the last call (and resets it).
  bool Woken() {
    uint64_t v = 0;
    return ::read(fd_, &v, sizeof v) == sizeof v;
  }
  // A request at `at` after a quiet spell, and its answer delay later.
  void Exchange(int64_t at, int64_t delay) {
    ASSERT_TRUE(watch_.Sleep(at - 5 * kMs));
    watch_.Expect(at);
    (void)Woken();
    watch_.Woke();
    watch_.Arrived(at + delay);
  }
  int fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ReplyWatch watch_{fd_};
};

TEST_F(ReplyWatchTest, WithoutTrafficNothingPollsOrWakes) {
  EXPECT_FALSE(watch_.Polling(1000 * kMs));
  EXPECT_TRUE(watch_.Sleep(1000 * kMs));
  // The first request has no measured answers behind it: no window, no wake-up.
  watch_.Expect(1010 * kMs);
  EXPECT_FALSE(Woken());
  EXPECT_FALSE(watch_.Polling(1010 * kMs + kUs));
  EXPECT_EQ(watch_.Window(), 0);
}

TEST_F(ReplyWatchTest, AnswersThatComeQuicklyOpenAWindowAndARequestWakesTheSleeper) {
  const int64_t t0 = 1000 * kMs;
  Exchange(t0, 300 * kUs);
  // A little more than the delay seen.
  EXPECT_EQ(watch_.Window(), 300 * kUs + 150 * kUs + ReplyWatch::kSlack);

  const int64_t t1 = t0 + 10 * kMs;
  ASSERT_TRUE(watch_.Sleep(t1 - 5 * kMs));
  watch_.Expect(t1);
  EXPECT_TRUE(Woken());  // a sleeping task is woken to poll
  watch_.Woke();
  EXPECT_TRUE(watch_.Polling(t1 + 100 * kUs));
  EXPECT_TRUE(watch_.Polling(t1 + 450 * kUs));
  EXPECT_FALSE(watch_.Polling(t1 + 500 * kUs));
  // A task that is awake is not woken.
  watch_.Expect(t1 + 100 * kUs);
  EXPECT_FALSE(Woken());
}

TEST_F(ReplyWatchTest, DatagramsOfABusyFlowAreNoRequests) {
  const int64_t t0 = 1000 * kMs;
  Exchange(t0, 300 * kUs);
  ASSERT_GT(watch_.Window(), 0);
  // The task slept for less than kQuiet: the datagram is part of a flow.
  const int64_t t1 = t0 + 10 * kMs;
  ASSERT_TRUE(watch_.Sleep(t1));
  watch_.Expect(t1 + 200 * kUs);
  EXPECT_FALSE(Woken());
  EXPECT_FALSE(watch_.Polling(t1 + 250 * kUs));
  // Later requests of the same sleep do not move the first one.
  watch_.Expect(t1 + ReplyWatch::kQuiet);
  EXPECT_TRUE(Woken());
  watch_.Woke();
  watch_.Expect(t1 + ReplyWatch::kQuiet + 100 * kUs);
  watch_.Arrived(t1 + ReplyWatch::kQuiet + 300 * kUs);
  EXPECT_EQ(watch_.Window(), 300 * kUs + 150 * kUs + ReplyWatch::kSlack);
}

struct DelayCase {
  const char* name;
  int64_t delay_us;  // of every answer
  bool polls;        // whether the window ends up open
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class ReplyWatchDelayTest : public ReplyWatchTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ReplyWatchDelayTest, WindowFollowsTheDelays) {
  const DelayCase& c = GetParam();
  int64_t t = 1000 * kMs;
  for (int i = 0; i < 20; ++i, t += 10 * kMs) Exchange(t, c.delay_us * kUs);
  EXPECT_EQ(watch_.Window() > 0, c.polls) << watch_.Window();
  EXPECT_LE(watch_.Window(), ReplyWatch::kMaxWindow);
  if (c.polls) {
    EXPECT_GT(watch_.Window(), c.delay_us * kUs);
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, ReplyWatchDelayTest,
                         ::testing::Values(DelayCase{"bulk", 5, true}, DelayCase{"ping_reply", 400, true},
                                           DelayCase{"slow_remote", 1500, true},
                                           DelayCase{"beyond_the_longest_poll", 2500, false},
                                           DelayCase{"next_ping_only", 10'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyWatchTest, PollsThatCatchNothingStop) {
  int64_t t = 1000 * kMs;
  for (int i = 0; i < 5; ++i, t += 10 * kMs) Exchange(t, 200 * kUs);
  ASSERT_GT(watch_.Window(), 0);
  // One-way traffic in the other direction: requests without answers. Each
  // poll runs out and the task goes to sleep; soon it no longer polls.
  int polls = 0;
  for (int i = 0; i < 10; ++i, t += 10 * kMs) {
    ASSERT_TRUE(watch_.Sleep(t));  // after the last poll ran out
    watch_.Expect(t + 5 * kMs);
    (void)Woken();
    watch_.Woke();
    if (watch_.Polling(t + 5 * kMs)) ++polls;
  }
  ASSERT_TRUE(watch_.Sleep(t));
  EXPECT_EQ(watch_.Window(), 0);
  EXPECT_LE(polls, 3);
  // Answers that come quickly again open it again.
  for (int i = 0; i < 10; ++i, t += 10 * kMs) Exchange(t, 200 * kUs);
  EXPECT_GT(watch_.Window(), 0);
}

}  // namespace
}  // namespace palvenor::connproxy
