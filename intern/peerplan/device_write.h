// One peer's write to the WireGuard device between full synchronisations,
// as the peer plan decides it. wireguard::Apply is the one writer of these;
// no other package writes device peers itself.
//
// A networks write replaces the allowed IPs of a peer the device holds (it
// never creates one) and sets the keepalive to 25 s or off. An endpoint
// write creates or updates a peer's endpoint and keepalive and never its
// allowed IPs: the keepalive is the record's text, or off while the device
// gives the peer no allowed IPs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/hostnet/addrlist.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_plan.h"

namespace palvenor::peerplan {

struct NetworksWrite {
  std::string public_key;
  std::vector<IPNet> networks;
  bool keepalive = false;
  bool operator==(const NetworksWrite&) const = default;
};

struct EndpointWrite {
  std::string public_key;
  std::string endpoint;   // "" leaves the device's endpoint as it is
  std::string keepalive;  // whole seconds as text; "" leaves it as it is
  bool operator==(const EndpointWrite&) const = default;
};

// The networks with the keepalive on exactly when there is one: a peer
// given no allowed IPs is relayed or dead and stays silent.
NetworksWrite WriteNetworks(std::string_view public_key, std::vector<IPNet> networks);
// The networks with the keepalive off, whatever they are.
NetworksWrite WriteNetworksSilent(std::string_view public_key, std::vector<IPNet> networks);
// A state's plan (PlanPeer, PlanOf): its networks and keepalive.
NetworksWrite WritePlan(std::string_view public_key, const PeerPlan& plan);

// The record's key and keepalive text with this endpoint.
EndpointWrite WriteEndpoint(const models::Peer& peer, std::string endpoint);

// ---- Networks of the single-peer writes ----

// A network gateway's list after a change of the routes through it: its
// SecureIP, the addresses of every route it carries (GatewayRoutes), then
// for a relay host the mesh network; each network once, in that order.
std::vector<IPNet> GatewayNetworks(const models::Config& cfg, const models::Peer& peer);

// A relay host's list at the end of a connection check: its SecureIP, the
// mesh network while it is the relay host chosen to carry it (active),
// then the addresses of the routes it carries as a network gateway; each
// once, and none that covers this node's underlay (hostnet's tunnel-net
// filter, which warns).
std::vector<IPNet> RelayHostNetworks(const models::Config& cfg, const models::Peer& relay, bool active);

// A network gateway's list after the whole route list changed: what the
// device holds for it (current), less the addresses of routes (any route's,
// all_route_addrs) it no longer carries, then the addresses of its own
// routes (RouteIPsAsWritten, each text parsed as a list); each network once.
std::vector<IPNet> RerouteNetworks(const std::vector<IPNet>& current, const std::vector<std::string>& all_route_addrs,
                                   const models::Peer& peer, const models::Routes& routes);

}  // namespace palvenor::peerplan
