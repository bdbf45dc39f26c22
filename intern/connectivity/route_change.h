// Applying a changed user route at once.
//
// A user route sends traffic for a destination through a peer acting as
// network gateway: the gateway's WireGuard allowed IPs must hold the route's
// resolved addresses and the kernel must route them into the tunnel
// interface. When the route methods add, remove, enable or disable a route,
// or move it to another gateway, they call ApplyRouteChange in a task of
// their own rather than wait for the next sync pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/models/config.h"

namespace palvenor::connectivity {

// cfg is the caller's copy (read only; no configuration lock is taken);
// gateway names the gateway peer as a route's gateway does
// (peerplan::FindGatewayPeer); added and removed are resolved addresses of
// the route (bare or with a prefix length).
//
// The gateway's allowed IPs become its own address, then the addresses of
// every route it carries (peerplan::GatewayRoutes: none once it is no
// longer a NetworkGateway or while routes are disabled), then for a relay
// host the mesh network, each network once; this does not depend on the
// gateway's connection state. Then the removed addresses lose their kernel routes on
// the tunnel interface and the added ones get one where missing, and the
// IPv6 blocks of gateway routes are refreshed.
//
// Errors: "gateway peer not found: <text>", "peer <name> is not a
// NetworkGateway" (only with added addresses; nothing changes on the host in
// either case) and "failed to update WireGuard AllowedIPs: <cause>" (kernel
// routes untouched). Route failures never fail the call.
Status ApplyRouteChange(const models::Config& cfg, std::string_view gateway, const std::vector<std::string>& added,
                        const std::vector<std::string>& removed);

}  // namespace palvenor::connectivity
