// Helpers shared by the stores' tests: a captured log and a fake clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"

namespace palvenor::stores::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::UpdateSettings("trace", {"conn", "daemon"});
    logging::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::SetOutputForTesting(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Contains(std::string_view part) const {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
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
