// The service actions with the real service manager and daemon, and the
// hand-over of the process-wide stores to the daemon's collaborators.
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::daemon {

// Gives the WireGuard lifecycle and the desktop notice the stores and the
// RPC client they work with; called once at process start.
void InjectDep();

// Performs a service action ("run" or none runs the daemon in this process)
// with systemd and a new Program; answers the status label.
Result<std::string> ControlService(const std::vector<std::string>& args);

}  // namespace palvenor::daemon
