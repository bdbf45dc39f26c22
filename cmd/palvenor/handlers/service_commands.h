// Service commands of the command line: `run` (the daemon in the
// foreground of this process).
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

// `run [exit]`.
Status HandleRun(const std::vector<std::string>& words);

// Puts the service commands' handlers into the command table.
void InstallServiceCommands();

}  // namespace palvenor::handlers
