// Settings words of the command line: `gateway`, `cloak`, `configserver`
// (`cs`), `legacyfirewall`, `legacywireguard`, `mtu`, `ports`, `settings`
// and `firewall` (`fw`). Show forms read the command line's own copy of the
// configuration; change forms make one daemon call.
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

struct CommandParts;

Status HandleGateway(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleCloak(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleConfigServer(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLegacyFirewall(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLegacyWireGuard(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleMTU(const CommandParts& parts, const std::vector<std::string>& words);
Status HandlePorts(const CommandParts& parts, const std::vector<std::string>& words);
// config.json with its secrets (the private key, the account token, the
// webhook API keys) replaced by "********".
Status HandleConfig(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleFirewall(const CommandParts& parts, const std::vector<std::string>& words);

// The configuration text as `settings` prints it: secrets masked.
Result<std::string> MaskedConfigText(std::string_view raw);

void InstallSettingsCommands();

}  // namespace palvenor::handlers
