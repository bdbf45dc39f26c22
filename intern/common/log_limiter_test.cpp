#include "intern/common/log_limiter.h"

#include <gtest/gtest.h>

namespace palvenor {
namespace {

TEST(LogLimiter, OneLinePerIntervalCarryingTheCount) {
  constexpr int64_t kSecond = 1'000'000'000;
  LogLimiter limit(10 * kSecond);
  const int64_t t0 = 1'800'000'000 * kSecond;
  struct Step {
    int64_t at;      // seconds after t0
    uint64_t want;   // what Take returns
  } steps[] = {
      {0, 1},            // the first event is written at once
      {1, 0}, {2, 0}, {9, 0},
      {10, 4},           // the next interval's line counts the three held back and itself
      {11, 0},
      {40, 2},
  };
  for (const auto& s : steps) EXPECT_EQ(limit.Take(t0 + s.at * kSecond), s.want) << "at +" << s.at << "s";
}

}  // namespace
}  // namespace palvenor
