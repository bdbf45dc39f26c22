// Mesh words of the command line: the WireGuard views (`wg`, `wgw`, `wg1`,
// `wgf`, `wga`, `wgk`), the listen port (`lport`, `wgport`), access control
// (`accesscontrol`, reached also as `acl`), user routes (`routes`), virtual
// devices (`vdevices`) and the connection proxy's table (`proxy`). They read
// the daemon and the local configuration through the screens' environment
// (ScreenEnv) and change things only through daemon calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

Status HandleWG(const std::vector<std::string>& words);
Status HandleWG1(const std::vector<std::string>& words);
Status HandleWGF(const std::vector<std::string>& words);
Status HandleWGA(const std::vector<std::string>& words);
Status HandleWGK(const std::vector<std::string>& words);
Status HandleWGPort(const std::vector<std::string>& words);

Status HandleAccessControl(const std::vector<std::string>& words);
Status HandleRoute(const std::vector<std::string>& words);
Status HandleVDevice(const std::vector<std::string>& words);
Status HandleProxy(const std::vector<std::string>& words);

// A virtual device name after lower-casing: 1 to 63 bytes of letters,
// digits and inner hyphens.
bool ValidVDeviceName(std::string_view name);
// The address of the default-route interface without its prefix length, as
// the router hint uses it; tests replace it (an empty function restores the
// host's own).
void SetDefaultAddressForTesting(std::function<std::string()> lookup);

// Puts these handlers into the command table.
void InstallMeshCommands();

// The sub-command words each family's parser takes (exact or as a prefix).
std::vector<std::string> ACLSubcommandWords();
std::vector<std::string> RouteSubcommandWords();
std::vector<std::string> VDeviceSubcommandWords();

}  // namespace palvenor::handlers
