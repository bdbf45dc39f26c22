// Text that came from outside (a peer's request) made safe for one log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "intern/common/time.h"

namespace palvenor::apiserver {

// Control characters (below 0x20 and 0x7f) and backslashes are written as
// escapes ("\n", "\t", "\\", "\x1b"), so a request cannot start a log line
// of its own or move the terminal's cursor; text beyond max bytes is cut
// and "..." appended.
std::string EscapeLogText(std::string_view text, std::size_t max = 4096);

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
