/*
 * Checks the stall rule at its limits and the back-off through its whole cycle, both on a fake
 * clock so that no test really waits. The stall cases are a table of ages, turned into times
 * relative to the fake now. The back-off test clears the process-wide table first, since entries
 * left by another test would change its results.
 */
#include "pkg/connproxy/port_roll.h"

#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct ShouldRePortCase {
  const char* name;
  int inits;
  Duration stall_age;  // negative: no stall start
  bool connected;
  Duration connected_age;  // negative: unknown
  bool want;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw bytes
// when a case fails.
void PrintTo(const ShouldRePortCase& c, std::ostream* os) { *os << c.name; }

class ShouldRePortTable : public ::testing::TestWithParam<ShouldRePortCase> {};

TEST_P(ShouldRePortTable, Decides) {
  const auto& c = GetParam();
  // The fake clock must be in place before Now() is read, so that the ages and ShouldRePort use
  // the same time.
  FakeClockScope clock;
  Time now = Now();
  HandshakeStallInfo stall{c.inits, c.stall_age < Duration(0) ? Time() : now.Add(-c.stall_age)};
  SignallingLink link{c.connected, c.connected_age < Duration(0) ? Time() : now.Add(-c.connected_age)};
  EXPECT_EQ(ShouldRePort(stall, link), c.want);
}

// Neighbouring rows differ in one value around a limit, such as 89 s and 90 s. The name becomes
// part of the test name, so it must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldRePortTable,
    ::testing::Values(ShouldRePortCase{"two_initiations", 2, 300s, true, 300s, false},
                      ShouldRePortCase{"stall_89s", 3, 89s, true, 300s, false},
                      ShouldRePortCase{"stall_90s", 3, 90s, true, 300s, true},
                      ShouldRePortCase{"connected_60s_ago", 3, 200s, true, 60s, false},
                      ShouldRePortCase{"connected_90s_ago", 3, 200s, true, 90s, true},
                      ShouldRePortCase{"signalling_down", 9, 3600s, false, 3600s, false},
                      ShouldRePortCase{"no_stall_start", 5, Duration(-1), true, 300s, false},
                      ShouldRePortCase{"connect_time_unknown", 5, 300s, true, Duration(-1), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortRoll, BackOffDoublesToAnHourAndResets) {
  FakeClockScope clock;
  ClearPortRollState();
  auto d = PortRollAllowed("g");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.elapsed, Duration(0));
  EXPECT_EQ(d.required, Duration(0));

  struct Step {
    int roll;
    Duration wait;
  };
  // Each roll is recorded just as the previous wait ends; from the fourth on the wait stays at 60
  // min.
  for (Step s : {Step{1, 10min}, Step{2, 20min}, Step{3, 40min}, Step{4, 60min}, Step{5, 60min}}) {
    SCOPED_TRACE(s.roll);
    EXPECT_EQ(RecordPortRoll("g"), s.roll);
    d = PortRollAllowed("g");
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.required, s.wait);
    EXPECT_EQ(d.elapsed, Duration(0));
    // One second short must still refuse and the exact wait must allow, which pins the comparison
    // as inclusive.
    clock.Advance(s.wait - 1s);
    EXPECT_FALSE(PortRollAllowed("g").allowed);
    clock.Advance(1s);
    d = PortRollAllowed("g");
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.elapsed, s.wait);
  }
  EXPECT_TRUE(PortRollAllowed("other").allowed);

  ResetPortRollBackoff("g");
  d = PortRollAllowed("g");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.required, Duration(0));
  EXPECT_EQ(RecordPortRoll("g"), 1);

  // The roll just recorded would demand 10 min with 0 elapsed, so being allowed here proves that
  // the entry is gone.
  DisarmPortRoll("g");
  EXPECT_TRUE(PortRollAllowed("g").allowed);
  EXPECT_EQ(RecordPortRoll("g"), 1);
  RecordPortRoll("h");
  ClearPortRollState();
  EXPECT_TRUE(PortRollAllowed("g").allowed);
  EXPECT_TRUE(PortRollAllowed("h").allowed);
}

}  // namespace
}  // namespace palvenor::connproxy
