// Kernel routes on the WireGuard interface.
//
// The kernel must send the mesh's traffic into the interface; WireGuard then
// picks the peer by its allowed IPs. WGRoutesUpdate keeps the interface's
// routes in line with the configuration and the device: the mesh network,
// the hub prefixes and the peers' prefixes that something still justifies
// are routed, every other route on the interface is deleted, and a default
// route is never touched. Routes are compared as canonical networks, the
// table is read once, and only commands that change something run, so a
// steady mesh costs one listing per pass.
#pragma once

#include "intern/models/config.h"
#include "intern/routes/sources.h"

namespace palvenor::routes {

// Brings the routes on the WireGuard interface in line with `cfg` (the
// record the caller works on) and a fresh snapshot of the configuration
// (sources.config_snapshot; cfg itself when unset).
// Never fails: route-tool errors are logged by the tools, and a failed
// listing leaves every route in place. Reads through sources (unset
// members: the real reads).
void WGRoutesUpdate(const models::Config& cfg, const Sources& sources = {});

}  // namespace palvenor::routes
