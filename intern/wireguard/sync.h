// Full synchronisation of the WireGuard device with the configuration, and
// the device's listen port.
//
// WGConfigUpdate resolves the configuration's endpoint names first (3 s at
// most, never under the device lock) as the peer plan picks them from the
// peers' facts in the peer-state store, then, holding the device lock for
// writing: reads the device, plans with PlanDeviceWrite (sync_plan.h, over the peer
// plan's peer set) and makes at most one device write. An update that would
// change nothing writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_set.h"
#include "intern/stores/peer_state.h"

namespace palvenor::wireguard {

// Brings the device named by WgInterface() in line with cfg (a snapshot),
// the peers' facts in states (state, learned endpoint), and the records the proxy
// carries at its loopback ports (proxy's ports, from the registration of
// the same pass).
Status WGConfigUpdate(const models::Config& cfg, const stores::PeerStateManager& states,
                      const peerplan::ProxyPorts& proxy = {});

// Sets the device's listen port to Wireguard.ListenPort when that is a
// number 1..65535; otherwise the device keeps its port. Returns the device
// error.
Status WGCheckPort(const models::Config& cfg);
// Sets the listen port (0: the device picks one) and returns the port the
// device then reports.
Result<int> SetListenPort(std::string_view name, int port);
// The device's listen port; 0 when it cannot be read.
int GetListenPort(std::string_view name);
// "<outbound IPv4 address>:<listen port>". Fails when the device cannot be
// read or the host has no outbound IPv4 address.
Result<std::string> GetLocalEndpoint(std::string_view name);

}  // namespace palvenor::wireguard
