// Mesh words of the command line: the WireGuard views (`wg`, `wgw`, `wg1`,
// `wgf`, `wga`, `wgk`), the listen port (`lport`, `wgport`), access control
// (`accesscontrol`, reached also as `acl`), user routes (`routes`), virtual
// devices (`vdevices`) and the connection proxy's table (`proxy`). They read
// the daemon and the local configuration through the screens' environment
// (CommandParts::Env) and change things only through daemon calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

struct CommandParts;

Status HandleWG(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleWG1(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleWGF(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleWGA(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleWGK(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleWGPort(const CommandParts& parts, const std::vector<std::string>& words);

Status HandleAccessControl(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleRoute(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleVDevice(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleProxy(const CommandParts& parts, const std::vector<std::string>& words);

// A virtual device name after lower-casing: 1 to 63 bytes of letters,
// digits and inner hyphens.
bool ValidVDeviceName(std::string_view name);

// Puts these handlers into the command table.
void InstallMeshCommands();

// The sub-command words each family's parser takes (exact or as a prefix).
std::vector<std::string> ACLSubcommandWords();
std::vector<std::string> RouteSubcommandWords();
std::vector<std::string> VDeviceSubcommandWords();

}  // namespace palvenor::handlers
