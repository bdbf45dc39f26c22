// The data-path tasks' poll for answers: when it polls, when it wakes a
// sleeping task, and how its window follows the answers' delays.
#include "pkg/connproxy/reply_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace palvenor::connproxy {
namespace {

constexpr int64_t kUs = 1000;

class ReplyWatchTest : public ::testing::Test {
 protected:
  ~ReplyWatchTest() override { ::close(fd_); }
  // Whether an Expect wrote the eventfd since the last call (and resets it).
  bool Woken() {
    uint64_t v = 0;
    return ::read(fd_, &v, sizeof v) == sizeof v;
  }
  // One request and its answer delay later, the task having slept.
  void Exchange(int64_t at, int64_t delay) {
    watch_.Expect(at);
    watch_.Woke();
    watch_.Arrived(at + delay);
  }
  int fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ReplyWatch watch_{fd_};
};

TEST_F(ReplyWatchTest, WithoutTrafficNothingPollsOrWakes) {
  EXPECT_FALSE(watch_.Polling(1'000'000));
  EXPECT_TRUE(watch_.Sleep(1'000'000));
  // The first Expect has no measured answers behind it: no window, no wake-up.
  watch_.Expect(2'000'000);
  EXPECT_FALSE(Woken());
  EXPECT_FALSE(watch_.Polling(2'000'000 + kUs));
  EXPECT_EQ(watch_.Window(), 0);
}

TEST_F(ReplyWatchTest, AnswersThatComeQuicklyOpenAWindowAndExpectWakesTheSleeper) {
  const int64_t t0 = 1'000'000'000;
  watch_.Expect(t0);
  watch_.Arrived(t0 + 300 * kUs);
  // A little more than the delay seen.
  EXPECT_EQ(watch_.Window(), 300 * kUs + 150 * kUs + ReplyWatch::kSlack);

  const int64_t t1 = t0 + 10'000 * kUs;
  ASSERT_TRUE(watch_.Sleep(t1));
  watch_.Expect(t1);
  EXPECT_TRUE(Woken());  // a sleeping task is woken to poll
  watch_.Woke();
  EXPECT_TRUE(watch_.Polling(t1 + 100 * kUs));
  EXPECT_TRUE(watch_.Polling(t1 + 450 * kUs));
  EXPECT_FALSE(watch_.Polling(t1 + 500 * kUs));
  // A task that is not sleeping is not woken.
  watch_.Expect(t1 + 600 * kUs);
  EXPECT_FALSE(Woken());
  // An Expect between the last poll and the sleep keeps the task polling.
  EXPECT_FALSE(watch_.Sleep(t1 + 601 * kUs));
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
  int64_t t = 1'000'000'000;
  for (int i = 0; i < 20; ++i, t += 10'000 * kUs) Exchange(t, c.delay_us * kUs);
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
  int64_t t = 1'000'000'000;
  for (int i = 0; i < 5; ++i, t += 10'000 * kUs) Exchange(t, 200 * kUs);
  ASSERT_GT(watch_.Window(), 0);
  // One-way traffic in the other direction: Expects without answers. Each
  // poll runs out and the task goes to sleep; soon it no longer polls.
  int polls = 0;
  for (int i = 0; i < 10; ++i, t += 10'000 * kUs) {
    watch_.Expect(t);
    if (watch_.Polling(t)) ++polls;
    ASSERT_TRUE(watch_.Sleep(t + ReplyWatch::kMaxWindow));
    watch_.Woke();
  }
  EXPECT_EQ(watch_.Window(), 0);
  EXPECT_LE(polls, 3);
  // Answers that come quickly again open it again.
  for (int i = 0; i < 10; ++i, t += 10'000 * kUs) Exchange(t, 200 * kUs);
  EXPECT_GT(watch_.Window(), 0);
}

}  // namespace
}  // namespace palvenor::connproxy
