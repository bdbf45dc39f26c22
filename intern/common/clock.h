// The process clock. Code whose behaviour depends on the time of day
// (expiry, back-off, "ago" texts, log stamps) reads it through GetClock(), so
// tests can put a FakeClock in its place. Intervals, deadlines and waits use
// the same seam: MonotonicNow() for elapsed time and SleepFor() to wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "intern/common/time.h"

namespace palvenor {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Now in the local zone.
  virtual Time Now() const = 0;
  // Now as Unix nanoseconds: Now().UnixNanos(), without working out the
  // local zone (for hot paths that only compare instants).
  virtual int64_t UnixNanos() const { return Now().UnixNanos(); }
  // A time that only moves forward, for intervals and deadlines
  // (std::chrono::steady_clock unless a test drives it).
  virtual MonotonicTime Monotonic() const { return std::chrono::steady_clock::now(); }
  // Blocks the calling thread for d (returns at once for d <= 0).
  virtual void Sleep(Duration d) const;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
  int64_t UnixNanos() const override;
};

// A clock whose time of day only moves when told to. Safe to use from
// several threads.
//
// By default only the time of day is fake: Monotonic() and Sleep() are the
// real ones, so code that waits for real work (a process starting, a socket
// answering) behaves as in production. With Drive::kAll the monotonic time is
// fake too and Sleep(d) returns at once after moving both times by d, so a
// test can run a wait loop without waiting.
class FakeClock final : public Clock {
 public:
  enum class Drive { kTimeOfDay, kAll };

  explicit FakeClock(Time start, Drive drive = Drive::kTimeOfDay) : now_(start), drive_(drive) {}
  Time Now() const override;
  MonotonicTime Monotonic() const override;
  void Sleep(Duration d) const override;
  void Set(Time t);
  // Moves the time of day and, with Drive::kAll, the monotonic time by d.
  void Advance(Duration d);
  // With Drive::kAll: the total time Sleep() was asked to wait.
  Duration Slept() const;

 private:
  mutable std::mutex mu_;
  mutable Time now_;
  const Drive drive_;
  // The fake monotonic time is a fixed origin plus how far it was moved.
  const MonotonicTime mono_origin_ = std::chrono::steady_clock::now();
  mutable Duration mono_offset_{};
  mutable Duration slept_{};
};

// The process-wide clock; SystemClock unless replaced.
const Clock& GetClock();
// Replaces the process-wide clock (nullptr restores the system clock). For
// tests and tools; the caller keeps the clock alive while it is installed.
void SetClock(std::shared_ptr<Clock> clock);
// Shorthand for GetClock().Now().
Time Now();
// Shorthand for GetClock().UnixNanos().
int64_t NowUnixNanos();
// Shorthand for GetClock().Monotonic().
Clock::MonotonicTime MonotonicNow();
// Shorthand for GetClock().Sleep(d).
void SleepFor(Duration d);

}  // namespace palvenor
