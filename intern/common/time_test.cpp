/*
 * Checks time values, duration text, local offsets and the replaceable clock. Times are mostly
 * compared with fixed Unix seconds or exact text, so that parsing and printing are each held to an
 * outside value and not just to each other. The clock tests and the local offset test change
 * process-wide state, a clock or the TZ variable, and put it back at their end.
 */
#include "intern/common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "intern/common/clock.h"

namespace palvenor {
namespace {

using namespace std::chrono_literals;

// The default value must agree with the parsed text of year 1, or IsZero would miss an unset time
// read back from a record.
TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, RFC3339RoundTrips) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nsec;
  };
  // The offset rows name the same second as 09:03:07Z. The last row is one nanosecond before 1970:
  // second -1 plus 999,999,999, as the fraction counts forward even for negative seconds.
  const Case cases[] = {
      {"2026-01-05T09:03:07.045Z", 1767603787, 45'000'000},
      {"2026-01-05T09:03:07Z", 1767603787, 0},
      {"2026-01-05T10:03:07.123456789+01:00", 1767603787, 123'456'789},
      {"2026-01-05T04:33:07.5-04:30", 1767603787, 500'000'000},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->RFC3339(), c.text);
  }
}

TEST(TimeTest, RFC3339EdgeForms) {
  struct Case {
    Time t;
    const char* text;
  };
  // Covers text beyond the usual widths: a minus sign counts toward the year's four characters, a
  // fifth year digit is kept, an offset of 3601 loses its odd second, and offset hours may run to
  // three digits.
  const Case cases[] = {
      {Time::FromCivil(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromCivil(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z"},
      {Time::FromCivil(-1, 3, 4, 5, 6, 7), "-001-03-04T05:06:07Z"},
      {Time::FromCivil(2026, 1, 5, 9, 3, 7, 1), "2026-01-05T09:03:07.000000001Z"},
      {Time::FromCivil(2026, 1, 5, 9, 3, 7, 100'000'000), "2026-01-05T09:03:07.1Z"},
      {Time::FromCivil(2026, 1, 5, 9, 3, 7, 120'000, 14 * 3600), "2026-01-05T09:03:07.00012+14:00"},
      {Time::FromCivil(2026, 1, 5, 0, 0, 0, 0, -1800), "2026-01-05T00:00:00-00:30"},
      {Time::FromCivil(2026, 1, 5, 0, 0, 0, 0, 3601), "2026-01-05T00:00:00+01:00"},
      {Time::FromCivil(2026, 1, 5, 0, 0, 0, 0, 120 * 3600), "2026-01-05T00:00:00+120:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339(), c.text);
    // Text already in the string must survive the append.
    std::string out = "at ";
    c.t.AppendRFC3339(out);
    EXPECT_EQ(out, std::string("at ") + c.text);
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  // Besides cut-off text, this covers a missing zone, a point without digits, trailing characters,
  // and fields that are well formed but out of range.
  for (const char* text : {"", "2026-01-05", "2026-01-05T09:03:07", "2026-13-05T09:03:07Z",
                           "2026-02-30T09:03:07Z", "2026-01-05T09:03:07.Z", "2026-01-05T09:03:07Zjunk",
                           "2026-01-05T25:03:07Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(text)) << text;
  }
}

TEST(TimeTest, EqualityIgnoresZone) {
  auto a = Time::ParseRFC3339("2026-01-05T10:03:07+01:00");
  auto b = Time::ParseRFC3339("2026-01-05T09:03:07Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->UTC().RFC3339(), "2026-01-05T09:03:07Z");
}

TEST(TimeTest, SubSaturatesForFarApartTimes) {
  Time now = Time::FromUnix(1'700'000'000);
  // The two lie about 63.8 billion seconds apart, while a Duration holds about 9.2 billion.
  EXPECT_EQ(now.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(now), Duration::min());
  // One whole second less half a second of nanoseconds: the negative nanosecond difference must be
  // borrowed.
  EXPECT_EQ(now.Sub(Time::FromUnix(1'699'999'999, 500'000'000)), std::chrono::milliseconds(500));
}

TEST(TimeTest, AddAndSubCrossSecondBoundaries) {
  Time t = Time::FromUnix(100, 900'000'000);
  Time later = t.Add(200ms);
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanosecond(), 100'000'000);
  EXPECT_EQ(later.Sub(t), 200ms);
  // 100.9 s less one second is 99.9 s, so the fraction stays as it was.
  Time earlier = t.Add(-1s);
  EXPECT_EQ(earlier.Unix(), 99);
  EXPECT_TRUE(earlier.Before(t));
}

// The zone's own rules, from a POSIX TZ text (no zone file needed): the
// offset changes at the exact second of each transition, whatever second was
// asked for before, on any thread.
TEST(TimeTest, LocalOffsetFollowsTransitionsToTheSecond) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned; afterwards old_tz is
  // just tested for null.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // POSIX zone text counts west as positive, so CET-1 is one hour east. The clocks change on the
  // last Sunday of March at 02:00 and of October at 03:00 local time, both 01:00 UTC.
  constexpr int64_t kSpring = 1774746000;  // 2026-03-29 01:00:00 UTC
  constexpr int64_t kAutumn = 1792890000;  // 2026-10-25 01:00:00 UTC
  // The order jumps back and forth and repeats kSpring, so that both a remembered second and a
  // changed one are asked for around each transition.
  const std::vector<std::pair<int64_t, int32_t>> cases = {
      {kSpring - 1, 3600}, {kSpring, 7200},     {kSpring, 7200},     {kSpring - 1, 3600},
      {kAutumn - 1, 7200}, {kAutumn, 3600},     {kSpring + 1, 7200}, {kAutumn - 1, 7200},
      {kAutumn + 1, 3600}, {kSpring - 3600, 3600},
  };
  for (const auto& [sec, want] : cases) EXPECT_EQ(LocalOffset(sec), want) << sec;
  int32_t other = 0;
  // A new thread starts with nothing remembered; join makes its result visible before it is read.
  std::thread([&] { other = LocalOffset(kSpring); }).join();
  EXPECT_EQ(other, 7200);
  EXPECT_EQ(LocalOffset(kSpring - 1), 3600);
  // An unset TZ is not the same as an empty one, so it is removed again.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(DurationTest, TextForms) {
  struct Case {
    Duration d;
    const char* text;
  };
  // The rows cover each unit, a fraction with its trailing zeros dropped, zero minutes and seconds
  // after larger units, and a sign.
  const Case cases[] = {
      {0s, "0s"},
      {3s, "3s"},
      {65s, "1m5s"},
      {2h, "2h0m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {Duration(1500), "1.5\u00b5s"},
      {12ns, "12ns"},
      {-3s, "-3s"},
      {1h + 2min + 3s + 400ms, "1h2m3.4s"},
      {30min, "30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(ClockTest, FakeClockIsInstalledAndRestored) {
  auto fake = std::make_shared<FakeClock>(Time::FromUnix(1000));
  SetClock(fake);
  EXPECT_EQ(Now().Unix(), 1000);
  fake->Advance(5s);
  EXPECT_EQ(Now().Unix(), 1005);
  EXPECT_EQ(NowUnixNanos(), 1005'000'000'000);
  // Null brings back the system clock, whose reading lies far above the fake 1005.
  SetClock(nullptr);
  EXPECT_GT(Now().Unix(), 1'700'000'000);
}

TEST(ClockTest, SystemUnixNanosMatchesNow) {
  SystemClock clock;
  int64_t before = clock.Now().UnixNanos();
  // Taken between two readings of Now, so both must use the same epoch and unit. The test assumes
  // the system time is not set back meanwhile.
  int64_t nanos = clock.UnixNanos();
  int64_t after = clock.Now().UnixNanos();
  EXPECT_LE(before, nanos);
  EXPECT_LE(nanos, after);
  EXPECT_LT(after - before, 5'000'000'000);
}

TEST(ClockTest, SystemClockSleepsAndMovesForward) {
  auto before = MonotonicNow();
  SleepFor(20ms);
  EXPECT_GE(MonotonicNow() - before, 20ms);
  SleepFor(-5s);  // returns at once
  SleepFor(0s);
}

TEST(ClockTest, FakeClockDrivesMonotonicTimeAndSleeps) {
  // Default: only the time of day is fake; waits are real.
  auto wall_only = std::make_shared<FakeClock>(Time::FromUnix(1000));
  SetClock(wall_only);
  auto before = MonotonicNow();
  SleepFor(10ms);
  EXPECT_GE(MonotonicNow() - before, 10ms);
  EXPECT_EQ(Now().Unix(), 1000);
  // The real wait is not counted as slept on the fake clock.
  EXPECT_EQ(wall_only->Slept(), 0s);

  // Drive::kAll: sleeping moves both times at once, without waiting.
  auto all = std::make_shared<FakeClock>(Time::FromUnix(1000), FakeClock::Drive::kAll);
  SetClock(all);
  auto mono = MonotonicNow();
  auto real = std::chrono::steady_clock::now();
  SleepFor(1h);
  // An hour's sleep that ends within 30 real minutes cannot have been waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - real, 30min);
  EXPECT_EQ(MonotonicNow() - mono, 1h);
  EXPECT_EQ(Now().Unix(), 1000 + 3600);
  all->Advance(2s);
  EXPECT_EQ(MonotonicNow() - mono, 1h + 2s);
  all->Set(Time::FromUnix(50));  // the time of day may go back; monotonic time does not
  EXPECT_EQ(MonotonicNow() - mono, 1h + 2s);
  SleepFor(-1s);
  // Neither the negative sleep nor the earlier Advance adds to the slept total.
  EXPECT_EQ(all->Slept(), 1h);
  SetClock(nullptr);
}

}  // namespace
}  // namespace palvenor
