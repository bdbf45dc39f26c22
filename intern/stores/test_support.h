// Helpers shared by the stores' tests: a captured log, a fake clock and the
// one root of the process-wide stores.
#pragma once

#include <memory>
#include <string>

#include "intern/common/clock.h"
#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"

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

// The one paths root of this test process (testutil::ProcessPathsRoot):
// the process-wide stores keep the path they were created with.
inline const std::string& ProcessStoresRoot() { return testutil::ProcessPathsRoot(); }

}  // namespace palvenor::stores::testing
