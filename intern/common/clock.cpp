#include "intern/common/clock.h"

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

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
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

}  // namespace palvenor
