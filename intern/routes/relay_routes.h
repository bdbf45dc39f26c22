// Kernel routes of user routes: each enabled route's addresses are routed
// "via" its gateway peer's tunnel address on the WireGuard interface.
//
// Only adds during normal operation (removing routes nothing needs is
// WGRoutesUpdate's job); at shutdown CleanupRoutes removes the entries of
// disabled routes. Both read the record they are given and change nothing in
// it. The interface's routes are listed once per call.
#pragma once

#include <string>
#include <string_view>

#include "intern/models/config.h"
#include "intern/routes/sources.h"

namespace palvenor::routes {

// Installs the kernel routes of every enabled route. The interface's routes
// are listed through sources (unset: the real listing).
void UpdateRelayRoutes(const models::Config& cfg, const Sources& sources = {});
// Removes the kernel routes of every disabled route; listed as above.
void CleanupRoutes(const models::Config& cfg, const Sources& sources = {});
// The tunnel address of the peer the gateway text names (node id, private
// DNS name, name or the private DNS name's first label, in that order and
// ignoring letter case; first peer wins), or "".
std::string findGatewaySecureIP(const models::Config& cfg, std::string_view gateway);

}  // namespace palvenor::routes
