// Log words of the command line: `log` (tail or follow the daemon's log,
// and its sub-words level, area(s), clear, help), `loglevel`/`ll` and
// `logui` (the desktop program's log). Reading goes to the files; level,
// areas and clearing go to the daemon.
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

Status HandleLog(const std::vector<std::string>& words);
Status HandleLogUI(const std::vector<std::string>& words);
Status HandleLogLevel(const std::vector<std::string>& words);
Status HandleLogArea(const std::vector<std::string>& words);
Status HandleLogClear(const std::vector<std::string>& words);
Status HandleLogHelp(const std::vector<std::string>& words);

// The area list a `log area` argument makes of the current list
// (empty: all areas; {"none"}: none); "unknown area: ..." for a bad name.
Result<std::vector<std::string>> ApplyAreaSpec(const std::vector<std::string>& current,
                                               const std::vector<std::string>& words);

void InstallLogCommands();

}  // namespace palvenor::handlers
