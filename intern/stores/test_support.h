// Helpers shared by the stores' tests: a captured log and a fake clock.
#pragma once

#include <memory>

#include "intern/common/clock.h"
#include "intern/testutil/log_capture.h"

namespace palvenor::stores::testing {

// The stores' areas at trace level, captured while the value lives.
class LogCapture : public testutil::LogCapture {
 public:
  LogCapture() : testutil::LogCapture("trace", {"conn", "daemon"}) {}
};

// Installs a fake clock for the lifetime of the value.
class ClockFixture {
 public:
  explicit ClockFixture(Time start = Time::FromCivil(2026, 3, 1, 12, 0, 0))
      : clock_(std::make_shared<FakeClock>(start)) {
    SetClock(clock_);
  }
  ~ClockFixture() { SetClock(nullptr); }
  FakeClock& clock() { return *clock_; }
  Time now() const { return clock_->Now(); }

 private:
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace palvenor::stores::testing
