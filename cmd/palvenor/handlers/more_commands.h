// Diagnostic and edition-specific words of the command line: `nat` (the
// connection-tracking view), `signal` (test messages over the daemon's
// signalling channel) and the Kestrova edition's `uiport` and
// `netconfig`, which refuse at once in any other edition. They read the
// daemon through the screens' environment (ScreenEnv).
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

Status HandleNATStats(const std::vector<std::string>& words);
Status HandleUIPort(const std::vector<std::string>& words);
Status HandleNetConfig(const std::vector<std::string>& words);
// `signal [echo|send|json|status|help]`: through the daemon's channel.
Status HandleSignal(const std::vector<std::string>& words);

// Puts these handlers into the command table.
void InstallMoreCommands();

}  // namespace palvenor::handlers
