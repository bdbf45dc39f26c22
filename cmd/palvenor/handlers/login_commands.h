// Login, tunnel and sync words of the command line: `login`, `logout`,
// `tunnels`, `sync`, `retest` and the Kestrova edition's `scan`. They reach
// the daemon through the shared call wrappers (intern/client) and the
// screens' environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

struct CommandParts;

Status HandleLogin(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLogout(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleTunnel(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleSync(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleRetest(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleScan(const CommandParts& parts, const std::vector<std::string>& words);

void InstallLoginCommands();

}  // namespace palvenor::handlers
