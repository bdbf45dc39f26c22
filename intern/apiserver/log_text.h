// Log lines about requests from outside: escaping and a per-minute budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "intern/common/log_text.h"
#include "intern/common/time.h"

namespace palvenor::apiserver {

// The escaping of outside text for log lines (intern/common/log_text.h).
using ::palvenor::EscapeLogText;

// At most per_window log lines of one kind per window of time (the process
// clock), so that requests from outside cannot flood the log. Safe from any
// thread.
class LogBudget {
 public:
  LogBudget(int per_window, Duration window) : per_window_(per_window), window_(window) {}
  // Whether one more line may be written now. held_back gets the number of
  // lines refused in the window that just ended (0 when none), once, for a
  // line that says so.
  bool Allow(int64_t& held_back);

 private:
  const int per_window_;
  const Duration window_;
  std::mutex mu_;
  Time window_start_;
  int used_ = 0;
  int64_t refused_ = 0;
};

}  // namespace palvenor::apiserver
