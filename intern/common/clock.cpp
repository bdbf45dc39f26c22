#include "intern/common/clock.h"

#include <thread>

namespace palvenor {
namespace {

std::shared_ptr<Clock> SystemInstance() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::atomic<std::shared_ptr<Clock>>& Installed() {
  // Never destroyed: log lines written during process exit still read it.
  static auto* installed = new std::atomic<std::shared_ptr<Clock>>(SystemInstance());
  return *installed;
}

}  // namespace

Time SystemClock::Now() const {
  Time t = Time::FromSys(std::chrono::system_clock::now());
  return t.In(LocalOffset(t.Unix()));
}

int64_t SystemClock::UnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Clock::Sleep(Duration d) const {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

Clock::MonotonicTime FakeClock::Monotonic() const {
  if (drive_ == Drive::kTimeOfDay) return Clock::Monotonic();
  std::lock_guard lock(mu_);
  return mono_origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(mono_offset_);
}

void FakeClock::Sleep(Duration d) const {
  if (drive_ == Drive::kTimeOfDay) {
    Clock::Sleep(d);
    return;
  }
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  mono_offset_ += d;
  slept_ += d;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  if (drive_ == Drive::kAll) mono_offset_ += d;
}

Duration FakeClock::Slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

const Clock& GetClock() {
  // The installed clock is kept alive by the static holder; callers use the
  // reference only for the call at hand.
  thread_local std::shared_ptr<Clock> hold;
  hold = Installed().load();
  return *hold;
}

void SetClock(std::shared_ptr<Clock> clock) { Installed().store(clock ? std::move(clock) : SystemInstance()); }

Time Now() { return Installed().load()->Now(); }

int64_t NowUnixNanos() { return Installed().load()->UnixNanos(); }

Clock::MonotonicTime MonotonicNow() { return Installed().load()->Monotonic(); }

void SleepFor(Duration d) {
  // Hold the clock for the whole wait: a test may swap clocks meanwhile.
  std::shared_ptr<Clock> clock = Installed().load();
  clock->Sleep(d);
}

}  // namespace palvenor
