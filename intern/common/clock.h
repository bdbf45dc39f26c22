// The process clock. Code whose behaviour depends on the time of day
// (expiry, back-off, "ago" texts, log stamps) reads it through GetClock(), so
// tests can put a FakeClock in its place.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "intern/common/time.h"

namespace palvenor {

class Clock {
 public:
  virtual ~Clock() = default;
  // Now in the local zone.
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// A clock that only moves when told to. Safe to use from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// The process-wide clock; SystemClock unless replaced.
const Clock& GetClock();
// Replaces the process-wide clock (nullptr restores the system clock). For
// tests and tools; the caller keeps the clock alive while it is installed.
void SetClock(std::shared_ptr<Clock> clock);
// Shorthand for GetClock().Now().
Time Now();

}  // namespace palvenor
