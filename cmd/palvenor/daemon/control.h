// The service actions with the real service manager and daemon, which
// builds the one agent of this host and hands it down.
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::daemon {

// Makes the configuration directory (mode 0755, with parents) when it is
// missing, then loads the configuration file into the daemon's manager, which
// writes it from defaults when it is missing and the process runs as root.
// Used by the install command; reports nothing.
void SetupConfigDir();

// Performs a service action ("run" or none runs the daemon in this process)
// with systemd and a new Program; answers the status label.
Result<std::string> ControlService(const std::vector<std::string>& args);

}  // namespace palvenor::daemon
