// `palvenor-ui log ...`: shows, follows or clears the desktop program's own
// log file (not the daemon's).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::ui {

struct LogRequest {
  enum class Mode { Help, Clear, Show, Follow };
  Mode mode = Mode::Show;
  int count = 100;  // lines to show first; the default of the mode when none is given

  friend bool operator==(const LogRequest&, const LogRequest&) = default;
};

inline constexpr int kLogShowDefault = 100;
inline constexpr int kLogFollowDefault = 10;

// Reads the words after "log". A first word "-h", "help", "--help" or
// "clear" (any case) is the whole request; otherwise "f"/"follow" (any
// case) selects follow mode, a decimal integer sets the count (the last
// one wins, 0 means the default) and other words are ignored. A negative
// count is refused.
Result<LogRequest> ParseLogArgs(const std::vector<std::string>& words);

void PrintLogCLIHelp(std::ostream& out, const std::string& path);

// Runs the sub-command on path and returns the exit status. Follow mode
// returns only when the process is interrupted.
int HandleLogCLI(const std::vector<std::string>& words, const std::string& path, std::ostream& out,
                 std::ostream& err);

}  // namespace palvenor::ui
