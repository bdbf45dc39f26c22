// The short poll of a data-path task between two batches: after a batch
// that carried datagrams the task keeps reading without waiting for up to
// kSpinWindow, so that the next datagram of a flow is taken at once instead
// of after a thread wake-up (tens of microseconds on a virtual machine).
// A window without a datagram ends the poll: the task sleeps again in its
// waiting read, so an idle tunnel keeps no core busy.
#pragma once

#include <chrono>
#include <cstdint>

namespace palvenor::connproxy {

class BusySpin {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kSpinWindow{50};

  explicit BusySpin(std::chrono::nanoseconds window = kSpinWindow) : window_(window) {}

  // Whether the next read should poll (not wait).
  bool Active() const { return active_; }
  // A read returned datagrams: poll until window after now.
  void Busy() {
    if (window_.count() <= 0) return;
    active_ = true;
    until_ = Clock::now() + window_;
  }
  // A polling read returned nothing: the poll ends once the window passed.
  void Idle() {
    if (active_ && Clock::now() >= until_) active_ = false;
  }
  // An error or a socket change: wait in the next read.
  void Stop() { active_ = false; }

 private:
  std::chrono::nanoseconds window_;
  bool active_ = false;
  Clock::time_point until_{};
};

}  // namespace palvenor::connproxy
