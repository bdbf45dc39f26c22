/*
 * Rations log lines in fixed windows; the call that opens a window also collects the refusals
 * counted in the previous one.
 */
#include "intern/apiserver/log_text.h"

#include "intern/common/clock.h"

namespace palvenor::apiserver {

bool LogBudget::Allow(int64_t& held_back) {
  held_back = 0;
  Time now = Now();
  std::lock_guard lock(mu_);
  // A clock set back also opens a window; otherwise a spent budget would refuse until time caught
  // up.
  if (window_start_.IsZero() || now.Sub(window_start_) >= window_ || now.Before(window_start_)) {
    held_back = refused_;
    window_start_ = now;
    used_ = 0;
    refused_ = 0;
  }
  if (used_ < per_window_) {
    ++used_;
    return true;
  }
  ++refused_;
  return false;
}

}  // namespace palvenor::apiserver
