// Applying a peer's connection state to WireGuard.
//
// A state takes effect through two things: its allowed IPs on the tunnel
// interface, written here, and its endpoint, which the peer plan derives
// from the recorded state at the next full synchronisation
// (peerplan::PeerEndpoint); nothing is stored in the configuration.
// Direct and Local peers get their tunnel address, their virtual devices'
// addresses and, for a network gateway, their route addresses; Relayed and
// Dead peers get none, so their traffic follows the one relay host that
// carries the whole mesh network (see relay_allowed_ips.h).
//
// The mapping of a state to an endpoint and networks is the peer plan
// (intern/peerplan), which the configuration download uses as well; its
// names are re-exported here.
//
// Locks: none of this code holds a lock across a call. Device writes take
// the WireGuard device lock, configuration reads the configuration lock,
// each inside the call that needs it; so none of it may be called while
// holding either of those.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/hostnet/addrlist.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/stores/peer_state.h"

namespace palvenor::connectivity {

using peerplan::ConnectionConfig;
using peerplan::GetConnectionConfig;
using peerplan::GetRelayHostConfig;
using peerplan::isGatewayMatch;
using hostnet::IPNet;
using hostnet::ParseIPNet;

// The list with net appended, unless an entry with the same text form is
// already there (then the list unchanged).
std::vector<IPNet> AppendUniqueIPNet(std::vector<IPNet> list, const IPNet& net);

// The resolved addresses (as written, duplicates kept) of the enabled routes
// that go through the peer (peerplan::GatewayRoutes): only for a network
// gateway.
std::vector<std::string> getRouteIPsForPeer(const models::Peer& peer, const models::Config& cfg);

// Writes a peer's allowed IPs for a connection state. Holds nothing but
// the configuration it reads (null: an empty one) and the interface name;
// built fresh wherever it is used.
class WireGuardConfigurator {
 public:
  // On the process's tunnel interface.
  explicit WireGuardConfigurator(config::ConfigManager* config);
  WireGuardConfigurator(config::ConfigManager* config, std::string interface_name);

  // Writes the allowed IPs and keepalive of the peer's plan for a state
  // (peerplan::PlanPeer with the configured network) to the device.
  Status ApplyState(const models::Peer& peer, stores::ConnectionState state,
                    const std::vector<std::string>& route_ips);

  // Writes the plan's allowed IPs and keepalive. Its endpoint is not
  // written: the full synchronisation gives the device the endpoint the
  // peer plan derives from the recorded state.
  Status ApplyPlan(const models::Peer& peer, const peerplan::PeerPlan& plan);
  // ApplyPlan of a plan of these networks (a hub server's or a relay host's,
  // whose endpoint the full synchronisation keeps as the record gives it).
  Status ApplyConfiguration(const models::Peer& peer, const std::vector<IPNet>& nets);

  // Replaces the peer's allowed IPs on the interface; keepalive off exactly
  // when the list is empty. Empty (unparsable) networks are left out of the
  // write, so one bad address does not keep the others off the device.
  Status SetAllowedIPs(std::string_view public_key, const std::vector<IPNet>& nets);

  // Adds route addresses (bare ones as /32) to the allowed IPs the device
  // holds now for the peer, then adds a kernel route on the interface for
  // each one that has none. Fails only when the device cannot be read or
  // written; route failures are ignored.
  Status AddRouteIPs(const models::Peer& peer, const std::vector<std::string>& route_ips);

  const std::string& interfaceName() const { return interfaceName_; }

 private:
  // The usable networks of nets with keepalive on or off; the shared write
  // of ApplyPlan and SetAllowedIPs.
  Status WriteAllowedIPs(std::string_view public_key, const std::vector<IPNet>& nets, bool keepalive);

  // The shared configuration snapshot (an empty record without a manager).
  std::shared_ptr<const models::Config> configSnapshot() const;

  config::ConfigManager* config_;
  std::string interfaceName_;
};

}  // namespace palvenor::connectivity
